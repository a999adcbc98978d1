// An install root for engine tests of the switch, recovery, the rollback record and cleanup:
// signed releases of "game" made from the sample manifest, stored manifests, version folders
// and objects laid out directly on disk, and a look at what the root holds.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "install/layout.h"
#include "manifest/manifest.h"
#include "temp_dir.h"
#include "test_hooks.h"
#include "test_release.h"
#include "trust.h"

namespace kvn::test {

struct SignedRelease {
  Manifest manifest;
  std::string text;       // the manifest bytes as served
  std::string signature;  // the signature document
  Sha256Digest digest() const { return sha256(text); }
};

class InstallRoot {
 public:
  InstallRoot();

  const std::string& root() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  UpdateContext& ctx() { return hooks_.ctx; }
  TestContext& hooks() { return hooks_; }
  const SigningKey& key() const { return key_; }

  // The sample release of "game" as version `version`; `exe_tag` decides the content (and so
  // the object) of its executable, the other files are shared by every release.
  SignedRelease release(std::uint32_t version, std::string_view exe_tag = "exe") const;

  void store_manifest(const SignedRelease& r);
  // Objects of every file of the release, with arbitrary content of the right length.
  void put_objects(const Manifest& m);
  // A finished installation: objects, stored manifest, and the version folder with its files.
  void install(const SignedRelease& r);

  std::string version_dir(std::uint32_t v) const { return package_dir(root(), "game", v); }
  std::string object_of(const FileEntry& f) const;

  // Names directly inside a folder of the root ("" when missing).
  std::set<std::string> names(std::string_view relative) const;
  // Every path below the root, relative, that contains `part`.
  std::set<std::string> paths_containing(std::string_view part) const;

 private:
  TempDir dir_;
  SigningKey key_;
  TrustRoots roots_;
  TestContext hooks_;
};

}  // namespace kvn::test
