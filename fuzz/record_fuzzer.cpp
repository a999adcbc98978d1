// Any bytes as the unsealed rollback record. A record that reads must survive being written
// out and read back unchanged: the next update rewrites it, and an entry or clock floor that
// changed on the way would lower what the installation has accepted.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "install/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = kvn::decode_record(kvn::ByteView(data, size));
  if (!record) return 0;
  auto encoded = kvn::encode_record(*record);
  KST_FUZZ_CHECK(encoded.has_value());
  auto again = kvn::decode_record(*encoded);
  KST_FUZZ_CHECK(again.has_value() && *again == *record);

  // The rollback check runs on every package the record names; it must hold up too, and a
  // release the record accepted is never refused as a rollback of itself.
  for (const auto& [package, accepted] : record->packages) {
    auto same = kvn::check_rollback(*record, std::nullopt, package, accepted.version,
                                    accepted.manifest_sha256);
    KST_FUZZ_CHECK(same.has_value() && *same);
    if (accepted.version > 0) {
      auto older = kvn::check_rollback(*record, std::nullopt, package, accepted.version - 1,
                                       accepted.manifest_sha256);
      KST_FUZZ_CHECK(!older.has_value());
    }
  }
  return 0;
}
