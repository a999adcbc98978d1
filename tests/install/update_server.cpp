/*
 * Connects the update tests to a content server whose port, trust roots, served tree and access
 * log lie in one folder below the build folder. The constructor reads the settings, open turns a
 * base URL into a release source, and point runs the release tool to move the channel pointer.
 * Traffic is measured in two steps: take log_size before an update, then pass that number to
 * pack_bytes_since afterwards. Setup errors are thrown as runtime_error, so a test stops there
 * instead of running against a half-prepared server.
 */
#include "update_server.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "build_paths.h"
#include "https_test_server.h"
#include "kill_harness.h"
#include "temp_dir.h"

namespace kvn::test {
namespace stdfs = std::filesystem;

namespace {

// Text without a line end comes back whole, because find then returns npos: "8443\n" and "8443"
// both give "8443".
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

// port_ is read through dir_, so dir_ has to stay declared before it in the class.
UpdateServer::UpdateServer()
    : dir_(std::string(binary_dir()) + "/update-content"),
      port_(first_line(read_existing_text(dir_ + "/port"))) {
  auto roots = parse_trust_roots(read_existing_text(dir_ + "/trust-roots.txt"));
  if (!roots) throw std::runtime_error(roots.error().display());
  roots_ = std::move(*roots);
}

std::unique_ptr<HttpReleaseSource> UpdateServer::open(const std::string& base) const {
  auto url = parse_base_url(base);
  if (!url) throw std::runtime_error(url.error().display());
  auto source = open_release_source(*url, "stable", test_roots());
  if (!source) throw std::runtime_error(source.error().display());
  return std::move(*source);
}

// Const for the object, but it changes the served files on disk. The pointer stays where it was
// last put, so a test has to set the version it relies on.
void UpdateServer::point(std::uint32_t version) const {
#ifdef _WIN32
  // A Windows program cannot start the fixture's shell script: the build's own kst-release.exe
  // moves the pointer, as the script does.
  const std::vector<std::string> argv{std::string(binary_dir()) + "/bin/kst-release.exe",
                                      "point",
                                      dir_ + "/served",
                                      "game",
                                      "stable",
                                      std::to_string(version),
                                      "--trust",
                                      dir_ + "/trust-roots.txt",
                                      "--allow-older"};
  if (run_child_to_end(argv) != 0) throw std::runtime_error("failed: kst-release.exe point");
#else
  const std::string command = std::string(source_dir()) +
                              "/tests/fixtures/update-release.sh point '" + binary_dir() + "' " +
                              std::to_string(version);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
#endif
}

std::uint64_t UpdateServer::log_size() const {
  std::error_code ec;
  // A log that cannot be measured, for example because it does not exist yet, counts as empty
  // instead of throwing.
  auto size = stdfs::file_size(dir_ + "/server/access.log", ec);
  return ec ? 0 : size;
}

std::uint64_t UpdateServer::pack_bytes_since(std::uint64_t from) const {
  // `from` must be an earlier size of this same log; a value beyond its end makes substr throw.
  std::istringstream log(read_existing_text(dir_ + "/server/access.log").substr(from));
  std::uint64_t total = 0;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("/update/packs/")) continue;
    // The byte count is the last field of a line. A line that starts with "/update/packs/" and
    // ends in " 4096" adds 4096 to the total.
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

std::map<std::string, Sha256Digest> tree_digests(const std::string& dir) {
  std::map<std::string, Sha256Digest> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // generic_string writes "/" between folders on every platform, so the keys of two trees can be
    // compared directly.
    out[stdfs::relative(e.path(), dir).generic_string()] =
        sha256(read_existing_text(e.path().string()));
  }
  return out;
}

std::set<std::string> stray_entries(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // Looks at an entry's own name, not its whole path: a stage folder is listed, but an ordinary
    // file inside it is not.
    if (name.find(".stage-") != std::string::npos || name.find(".trash-") != std::string::npos ||
        name.find(".tmp-") != std::string::npos) {
      out.insert(stdfs::relative(e.path(), root).generic_string());
    }
  }
  return out;
}

}  // namespace kvn::test
