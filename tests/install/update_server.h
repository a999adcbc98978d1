// The nginx content server of tests/fixtures/update-release.sh as the update tests see it:
// versions 1 and 2 of "game", the pointer they can move, and nginx's access log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "hash.h"
#include "net/http_source.h"
#include "trust.h"

namespace kvn::test {

class UpdateServer {
 public:
  UpdateServer();

  const std::string& dir() const { return dir_; }
  std::string base_url() const { return "https://localhost:" + port_ + "/"; }
  const TrustRoots& roots() const { return roots_; }
  std::unique_ptr<HttpReleaseSource> open(const std::string& base) const;
  std::unique_ptr<HttpReleaseSource> open() const { return open(base_url()); }
  // Moves the channel pointer of "game" to `version`.
  void point(std::uint32_t version) const;
  // The published tree of a version.
  std::string tree(std::uint32_t version) const {
    return dir_ + "/tree-" + std::to_string(version);
  }

  std::uint64_t log_size() const;
  // Body bytes nginx sent for pack ranges since the log held `from` bytes.
  std::uint64_t pack_bytes_since(std::uint64_t from) const;

 private:
  std::string dir_;
  std::string port_;
  TrustRoots roots_;
};

// Relative path -> SHA-256 of every file below `dir` (folders are not listed).
std::map<std::string, Sha256Digest> tree_digests(const std::string& dir);
// Paths below `root` whose names hold ".stage-", ".trash-" or ".tmp-".
std::set<std::string> stray_entries(const std::string& root);

}  // namespace kvn::test
