// A channel served from memory: packs, signed manifests and a pointer, for tests that run the
// per-package check and update without a server.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "assembly_fixture.h"
#include "install/layout.h"
#include "net/net_codes.h"
#include "temp_dir.h"
#include "test_hooks.h"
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

// An install root of "game" with its context, fed by a MemoryChannel whose releases `key` signs.
class ChannelRoot {
 public:
  ChannelRoot() { connect(); }
  // The root made in `base`.
  explicit ChannelRoot(const std::string& base) : root(base) { connect(); }
  ChannelRoot(const ChannelRoot&) = delete;
  ChannelRoot& operator=(const ChannelRoot&) = delete;

  UpdateContext& ctx() { return t.ctx; }
  Published publish(std::uint32_t version, std::vector<SourceFile> files,
                    const std::function<void(Manifest&)>& edit = {}) {
    return test::publish(channel, key, version, std::move(files), edit);
  }
  void point(const Published& p) { channel.pointer = PointerTarget{p.digest, p.manifest.version}; }
  std::string dir(std::uint32_t v) const { return package_dir(root.path(), "game", v); }

  TempDir root;
  TestContext t{root.path()};
  SigningKey key;
  TrustRoots roots = *parse_trust_roots(key.trust_line());
  MemoryChannel channel;

 private:
  void connect() {
    ctx().source = &channel;
    ctx().trust_roots = &roots;
    ctx().download_threads = 2;
  }
};

}  // namespace kvn::test
