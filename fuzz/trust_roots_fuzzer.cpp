// Any bytes as the trust-roots text. Accepted roots must keep every promise the signature check
// relies on: one to eight keys, ids that match their keys, no id twice, never the test key.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto roots = kvn::parse_trust_roots(kvn::as_text(kvn::ByteView(data, size)));
  if (!roots) {
    const kvn::ErrorKind kind = roots.error().kind();
    KST_FUZZ_CHECK(kind == kvn::ErrorKind::Invalid || kind == kvn::ErrorKind::Signature);
    return 0;
  }
  const auto& keys = roots->keys;
  KST_FUZZ_CHECK(!keys.empty() && keys.size() <= kvn::kMaxTrustKeys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KST_FUZZ_CHECK(keys[i].key_id == kvn::key_id_of(keys[i].public_key));
    KST_FUZZ_CHECK(keys[i].key_id != kvn::kRefusedTestKeyId);
    for (std::size_t j = 0; j < i; ++j) KST_FUZZ_CHECK(keys[j].key_id != keys[i].key_id);
  }
  return 0;
}
