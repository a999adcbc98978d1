// The real setup program against the fixture content server (tests/fixtures/setup-release.sh):
// running it, reading and replacing what the server serves, and comparing trees before and after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "build_paths.h"
#include "temp_dir.h"
#include "text_edit.h"

namespace kvn::test {

inline const std::string kBuild = binary_dir();
inline const std::string kContent = kBuild + "/setup-content";
inline const std::string kServed = kContent + "/served/update";

// Runs the fixture script with `args` (after the subcommand the build folder is added).
bool content_fixture(const std::string& subcommand, const std::string& args = "");

// Runs `argv` with HOME set to `home`, no XDG_* variables and `extra_env` added (replacing
// variables of the same name); stdout goes to
// /dev/null. Returns the exit code, or 128 + the signal.
int run_program(const std::vector<std::string>& argv, const std::string& home,
                const std::vector<std::string>& extra_env = {});

// Every entry below `dir`, never following links: relative path -> "dir", "link:TARGET" or
// "file:MODE:SHA256". What a correct run must leave unchanged.
std::map<std::string, std::string> snapshot(const std::string& dir);
// Entries that differ between two snapshots, for failure messages.
std::string snapshot_diff(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after);

std::string sha256_hex(std::string_view bytes);

// The decompressed manifest the server holds for a release, and its signature document.
std::string served_manifest(const std::string& package, std::uint32_t version);
std::string served_signature(const std::string& package, std::uint32_t version);
// `bytes` as one zstd frame, as manifests are served and kept as seeds.
std::string zstd_packed(std::string_view bytes);
// Replaces what the server holds for a release: the manifest is stored zstd-compressed.
void serve_release(const std::string& package, std::uint32_t version, std::string_view manifest,
                   std::string_view signature);
// The raw bytes of a served file below the update root, and their replacement.
std::string served_file(const std::string& relative);
void serve_file(const std::string& relative, std::string_view bytes);
// A channel pointer document as the release tool writes it.
std::string pointer_document(const std::string& package, std::uint32_t version,
                             const std::string& digest_hex);
// The key the end-to-end variant trusts (made when the variant is built).
std::string release_key_path();

// The fixture of the suites that drive the real setup program: the content server back at its
// first release, a profile folder and an installation root of the test's own.
class SetupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The quiet install into root_, and its exit code.
  std::vector<std::string> install_argv() const;
  int install();
  // Keeps a copy of the installation in base_, and puts the installation back from it.
  void keep_base();
  void restore_base();

  TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string root_ = dir_ / "Games/KST";
  std::string base_ = dir_ / "base";
};

// Relative path -> SHA-256 of every regular file below `dir`.
std::map<std::string, std::string> file_digests(const std::string& dir);

// `text` with the JSON value of the first member named `key` (up to the line's end, keeping a
// trailing comma) replaced by `value`.
std::string with_value(std::string text, std::string_view key, std::string_view value);

}  // namespace kvn::test
