// A channel served from memory: packs, signed manifests and a pointer, for tests that run the
// per-package check and update without a server.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "assembly_fixture.h"
#include "net/net_codes.h"
#include "test_release.h"

namespace kvn::test {

class MemoryChannel : public FakePacks {
 public:
  std::map<std::uint32_t, ManifestDocuments> releases;
  std::optional<PointerTarget> pointer;
  std::optional<ReleaseError> pointer_error;
  bool pointer_throws = false;
  int manifest_fetches = 0;

  Result<PointerTarget> fetch_pointer(std::string_view, std::string_view,
                                      std::chrono::milliseconds) override {
    if (pointer_throws) throw std::runtime_error("resolver crashed");
    if (pointer_error) return fail(*pointer_error);
    return *pointer;
  }
  Result<ManifestDocuments> fetch_manifest(std::string_view, std::uint32_t version) override {
    ++manifest_fetches;
    auto it = releases.find(version);
    if (it == releases.end()) return fail(ReleaseError::not_found(diag::kStatusRefused));
    return it->second;
  }
};

struct Published {
  Manifest manifest;
  std::vector<SourceFile> files;
  Sha256Digest digest;
};

// Makes `version` of a release of `files`, optionally edited, signs it with `key` and serves
// it on `channel` (the pointer is left alone).
inline Published publish(MemoryChannel& channel, const SigningKey& key, std::uint32_t version,
                         std::vector<SourceFile> files,
                         const std::function<void(Manifest&)>& edit = {}) {
  Manifest m = make_release(channel, files, {.version = version});
  if (edit) edit(m);
  const std::string text = manifest_text(m);
  channel.releases[version] = {to_bytes(text), to_bytes(key.signature_document(as_bytes(text)))};
  return {*parse_manifest(as_bytes(text)), std::move(files), sha256(text)};
}

}  // namespace kvn::test
