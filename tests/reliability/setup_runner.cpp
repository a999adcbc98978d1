/*
 * Runs the setup program in a child process and edits the tree its content server serves, so that
 * a test can install, alter a release and compare the results. Each fixture test begins with a
 * reset of the served content, then runs the program with a HOME of its own. The readers and
 * writers of served files share one folder, kServed, so a change lasts until something replaces or
 * resets it. Folder states become sorted maps of text, which makes two states comparable with
 * plain map lookups.
 */
#include "setup_runner.h"

#include <sys/stat.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_paths.h"
#include "child.h"
#include "hash.h"

namespace kvn::test {

namespace stdfs = std::filesystem;

// The command goes through the shell unquoted, so `args` can carry several words in one string,
// split at blanks.
bool content_fixture(const std::string& subcommand, const std::string& args) {
  const std::string command = std::string(source_dir()) + "/tests/fixtures/setup-release.sh " +
                              subcommand + " " + kBuild + (args.empty() ? "" : " " + args);
  const bool ok = std::system(command.c_str()) == 0;
  EXPECT_TRUE(ok) << command;
  return ok;
}

int run_program(const std::vector<std::string>& argv, const std::string& home,
                const std::vector<std::string>& extra_env) {
  ChildOptions options = ChildOptions().set("HOME", home).unset("XDG_*");
  for (const std::string& e : extra_env) {
    // Only the first '=' splits, so "A=b=c" sets A to "b=c". Every entry must contain one.
    const std::size_t eq = e.find('=');
    options.environment.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return run_child(argv, options).exit_code;
}

void SetupProgramTest::SetUp() {
  // A failed assertion returns from SetUp at once, and GoogleTest then skips the test body.
  ASSERT_TRUE(content_fixture("reset"));
  stdfs::create_directories(home_);
}

std::vector<std::string> SetupProgramTest::install_argv() const {
  return {setup_e2e_program(), "--quiet", "--root", root_};
}

int SetupProgramTest::install() {
  return run_program(install_argv(), home_);
}

void SetupProgramTest::keep_base() {
  // base_ must not exist yet: cp would otherwise put the copy inside it, as base_/KST.
  ASSERT_EQ(std::system(("cp -a " + root_ + " " + base_).c_str()), 0);
}

void SetupProgramTest::restore_base() {
  // With root_ gone, cp creates it anew instead of nesting base_ in it, and files added since the
  // copy disappear.
  remove_all(root_);
  ASSERT_EQ(std::system(("cp -a " + base_ + " " + root_).c_str()), 0);
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code ends the walk instead of throwing, so a missing `dir` yields an empty map.
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // Skips `dir` and one separator, so `dir` must not end in a slash: "/t/a/b" below "/t" becomes
    // "a/b".
    const std::string rel = path.substr(dir.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link:" + stdfs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      // The mode is printed in decimal: 0644 appears as "file:420:" and then the digest.
      out[rel] = "file:" + std::to_string(st.st_mode & 07777) + ":" + sha256_hex(read_text(path));
    }
  }
  return out;
}

std::string snapshot_diff(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after) {
  std::ostringstream out;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out << "  gone: " << path << "\n";
    else if (it->second != what)
      out << "  changed: " << path << "\n";
  }
  for (const auto& [path, what] : after) {
    if (!before.contains(path)) out << "  new: " << path << "\n";
  }
  return out.str();
}

std::string served_file(const std::string& relative) {
  return read_text(kServed + "/" + relative);
}

void serve_file(const std::string& relative, std::string_view bytes) {
  const std::string path = kServed + "/" + relative;
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::remove(path.c_str());  // the served tree may share files with the pristine copy
  write_text(path, bytes);
  ::chmod(path.c_str(), 0644);
}

std::string served_manifest(const std::string& package, std::uint32_t version) {
  const std::string packed =
      served_file("manifests/" + package + "/" + std::to_string(version) + ".json.zst");
  // zstd reports an unknown size or a bad frame as huge values, so the limit below also rejects
  // those before anything is allocated.
  const auto size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  EXPECT_LT(size, 1u << 30) << package << " " << version;
  if (size >= (1u << 30)) return {};
  std::string text(size, '\0');
  const auto got = ZSTD_decompress(text.data(), text.size(), packed.data(), packed.size());
  // An error code from zstd is a huge number too, so this comparison catches failed decompression
  // as well as a short result.
  EXPECT_EQ(got, size);
  return text;
}

std::string served_signature(const std::string& package, std::uint32_t version) {
  return served_file("manifests/" + package + "/" + std::to_string(version) + ".json.sig");
}

std::string zstd_packed(std::string_view bytes) {
  std::string packed(ZSTD_compressBound(bytes.size()), '\0');
  // The buffer starts at the worst-case size and shrinks to what was written. One-shot compression
  // stores the content size in the frame, which served_manifest relies on.
  packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3));
  return packed;
}

void serve_release(const std::string& package, std::uint32_t version, std::string_view manifest,
                   std::string_view signature) {
  const std::string base = "manifests/" + package + "/" + std::to_string(version);
  serve_file(base + ".json.zst", zstd_packed(manifest));
  serve_file(base + ".json.sig", signature);
}

std::string pointer_document(const std::string& package, std::uint32_t version,
                             const std::string& digest_hex) {
  return "{\n  \"package\": \"" + package +
         "\",\n  \"channel\": \"stable\",\n  \"version\": " + std::to_string(version) +
         ",\n  \"manifestSha256\": \"" + digest_hex + "\"\n}\n";
}

std::string release_key_path() {
  return kBuild + "/setup-e2e/key.pem";
}

std::map<std::string, std::string> file_digests(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [path, what] : snapshot(dir)) {
    // The digest follows the last colon: "file:420:ab12" gives "ab12". Folders and links are
    // dropped.
    if (what.starts_with("file:")) out[path] = what.substr(what.rfind(':') + 1);
  }
  return out;
}

std::string with_value(std::string text, std::string_view key, std::string_view value) {
  // Matches exactly one blank after the colon, the layout pointer_document writes.
  const std::string member = "\"" + std::string(key) + "\": ";
  const auto at = text.find(member);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return text;
  const auto from = at + member.size();
  auto to = text.find('\n', from);
  // In "version": 7, the value ends before the comma, so the comma survives. The member's line
  // must end in a newline, and `value` is inserted as is, so a string brings its own quotes.
  if (text[to - 1] == ',') --to;
  text.replace(from, to - from, value);
  return text;
}

}  // namespace kvn::test
