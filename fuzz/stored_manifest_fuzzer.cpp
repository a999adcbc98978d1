// Any bytes as an unsealed stored manifest. What reads must be a signature document of at most
// 4096 bytes and the manifest text, and writing those two out again must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "install/stored_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto docs = kvn::decode_stored_manifest(kvn::ByteView(data, size));
  if (!docs) {
    const kvn::ErrorKind kind = docs.error().kind();
    KST_FUZZ_CHECK(kind == kvn::ErrorKind::Invalid || kind == kvn::ErrorKind::Integrity);
    return 0;
  }
  KST_FUZZ_CHECK(docs->signature.size() <= 4096);
  KST_FUZZ_CHECK(docs->signature.size() + 8 <= size);
  auto encoded = kvn::encode_stored_manifest(docs->manifest, docs->signature);
  KST_FUZZ_CHECK(encoded.has_value());
  auto again = kvn::decode_stored_manifest(*encoded);
  KST_FUZZ_CHECK(again.has_value());
  KST_FUZZ_CHECK(std::ranges::equal(again->manifest, docs->manifest));
  KST_FUZZ_CHECK(std::ranges::equal(again->signature, docs->signature));
  return 0;
}
