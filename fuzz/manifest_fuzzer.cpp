// Any bytes as a release manifest. A manifest that reads must be exactly its canonical spelling
// followed by one line feed: the signature covers the bytes, so a second spelling of one value
// would let a signed release be spelled differently from what was signed.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kvn::ByteView input(data, size);
  auto manifest = kvn::parse_manifest(input);
  if (!manifest) {
    const kvn::ErrorKind kind = manifest.error().kind();
    KST_FUZZ_CHECK(kind == kvn::ErrorKind::Invalid || kind == kvn::ErrorKind::Unsupported ||
                   kind == kvn::ErrorKind::Unsafe);
    return 0;
  }
  kvn::Bytes canonical = kvn::canonical_bytes(*manifest);
  canonical.push_back('\n');
  KST_FUZZ_CHECK(std::ranges::equal(canonical, input));

  // The identity and expiry checks run on every manifest that reads; they must hold up too.
  const kvn::ManifestExpectation expectation{"kestrune-client", "windows-x64", "stable", 29};
  (void)kvn::check_manifest_for(*manifest, expectation, "game", 1'800'000'000);
  return 0;
}
