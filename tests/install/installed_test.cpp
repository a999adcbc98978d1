/*
 * Checks what find_installed reports after one kind of damage to a root that holds version 7. Each
 * row gets a fresh root, installs version 7, applies its damage and looks up "game" with the
 * context's own expectation. The answer is either version 7, with the very manifest and signature
 * bytes that were installed, or nothing.
 */
#include "install/installed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "install/layout.h"
#include "install/stored_manifest.h"
#include "install_root.h"

namespace kvn {
namespace {

using test::InstallRoot;
using test::SignedRelease;
using test::write_text;
namespace stdfs = std::filesystem;

// There is no falling back to an older version: an empty folder 8 hides an intact 7, so that row
// finds nothing. Names that do not count as versions must not hide it.
TEST(FindInstalledTest, OnlyTheGreatestIntactVersionCounts) {
  struct Case {
    const char* name;
    std::function<void(InstallRoot&)> damage;
    std::optional<std::uint32_t> found;
  };
  const Case cases[] = {
      {"intact", [](InstallRoot&) {}, 7},
      {"nothing installed", [](InstallRoot& r) { test::remove_all(r / "packages"); }, {}},
      {"newer folder without stored manifest",
       [](InstallRoot& r) { stdfs::create_directories(r.version_dir(8)); },
       {}},
      {"links and non-canonical names are no versions",
       [](InstallRoot& r) {
         // Followed as a folder, the link named 9 would be the greatest version.
         if (!test::symlinks_unavailable()) {
           stdfs::create_directory_symlink(r.version_dir(7), r.version_dir(9));
         }
         stdfs::create_directories(r / "packages/game/08");
         stdfs::create_directories(r / "packages/game/.stage-1-1");
         write_text(r / "packages/game/10", "a file");
       },
       7},
      {"signature part claiming 5000 bytes",
       [](InstallRoot& r) {
         const SignedRelease s = r.release(7);
         Bytes plain = *encode_stored_manifest(as_bytes(s.text), as_bytes(s.signature));
         // Bytes 4 to 7 hold the length, low byte first: 88 13 00 00 is 0x1388, or 5000.
         plain[4] = 0x88;
         plain[5] = 0x13;
         plain[6] = plain[7] = 0;
         write_text(stored_manifest_path(r.root(), "game", 7),
                    "SUD1" + std::string(as_text(plain)));
       },
       {}},
      {"signed by an untrusted key",
       [](InstallRoot& r) {
         SignedRelease s = r.release(7);
         // The signature still covers the right text; only the key differs from the one the root
         // trusts.
         s.signature = test::SigningKey().signature_document(as_bytes(s.text));
         r.store_manifest(s);
       },
       {}},
      {"manifest of another version in the folder",
       [](InstallRoot& r) {
         SignedRelease s = r.release(8);
         // Written directly, because store_manifest would file it under the manifest's own
         // version, 8.
         ASSERT_TRUE(
             write_stored_manifest(r.ctx(), "game", 7, as_bytes(s.text), as_bytes(s.signature)));
       },
       {}},
      {"signed, but not a valid manifest",
       [](InstallRoot& r) {
         SignedRelease s = r.release(7);
         s.text.pop_back();  // no final line feed: not the canonical spelling
         // Signed again after the cut, so the signature matches and only parsing can refuse the
         // text.
         s.signature = r.key().signature_document(as_bytes(s.text));
         r.store_manifest(s);
       },
       {}},
      {"another channel expected", [](InstallRoot& r) { r.ctx().channel = "beta"; }, {}},
      {"needs a newer updater", [](InstallRoot& r) { r.ctx().updater_version = 28; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot r;
    const SignedRelease seven = r.release(7);
    r.install(seven);
    c.damage(r);
    auto installed = find_installed(r.ctx(), "game", r.ctx().expectation());
    ASSERT_EQ(installed.has_value(), c.found.has_value());
    if (!installed) continue;
    EXPECT_EQ(installed->package, "game");
    EXPECT_EQ(installed->version, *c.found);
    EXPECT_EQ(installed->manifest_sha256, seven.digest());
    EXPECT_EQ(as_text(installed->manifest_bytes), seven.text);
    EXPECT_EQ(as_text(installed->signature_bytes), seven.signature);
    EXPECT_EQ(installed->manifest.version, 7u);
    EXPECT_EQ(installed->dir, r.version_dir(7));
  }
}

}  // namespace
}  // namespace kvn
