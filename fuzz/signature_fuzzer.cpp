// Any bytes as a signature document and a manifest, checked against one fixed trusted key.
//
// Input layout: two bytes (big-endian) giving the length of the signature document, the
// document, then the manifest bytes. A length beyond the input takes what is there.
//
// The trusted key is the public key of the first ed25519 test vector of RFC 8032, so that seeds
// with a valid signature can be made again from its published secret key
// 9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "trust.h"

namespace {

constexpr std::string_view kPublicKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

const kvn::TrustRoots& trusted() {
  static const kvn::TrustRoots roots = [] {
    auto key = kvn::from_hex(kPublicKeyHex);
    KST_FUZZ_CHECK(key.has_value());
    std::string text =
        "# fuzzing key\n" + kvn::key_id_of(*key) + " " + std::string(kPublicKeyHex) + " fuzz key\n";
    auto parsed = kvn::parse_trust_roots(text);
    KST_FUZZ_CHECK(parsed.has_value());
    return *parsed;
  }();
  return roots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kvn::TrustRoots& roots = trusted();
  if (size < 2) return 0;
  const std::size_t declared = std::size_t{data[0]} << 8 | data[1];
  const kvn::ByteView rest(data + 2, size - 2);
  const std::size_t length = std::min(declared, rest.size());
  const kvn::ByteView signature = rest.first(length);
  const kvn::ByteView manifest = rest.subspan(length);

  auto key = kvn::verify_signature(roots, manifest, signature);
  if (!key) {
    KST_FUZZ_CHECK(key.error().kind() == kvn::ErrorKind::Signature);
    return 0;
  }
  KST_FUZZ_CHECK(signature.size() <= kvn::kMaxSignatureBytes);
  KST_FUZZ_CHECK(*key == roots.keys.front());
  return 0;
}
