// Names of everything the engine keeps under an install root:
//   objects/<hh>/<hex>[.p<N>]           read-only file objects, by body digest and prefix length
//   packages/<package>/<version>/       installed trees; .stage-<tx> and .trash-<version>-<tx>
//   state/lock, state/journal, state/record.bin, state/manifests/<package>-<version>.bin
//   state/chunks/<hex>, state/build/obj-<token>
//   seed/manifests/<package>/<version>.json.zst|.json.sig
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "hash.h"

namespace kvn {

// A file object's identity: the body digest and the number of prefix bytes before the body.
struct ObjectKey {
  Sha256Digest digest;
  std::uint8_t prefix_len = 0;
  bool operator==(const ObjectKey&) const = default;
};

struct ObjectKeyHash {
  std::size_t operator()(const ObjectKey& k) const noexcept {
    return DigestHash{}(k.digest) ^ k.prefix_len;
  }
};

// Refuses a package name that is no slug, before any path is formed: Invalid
// diag::kPackageNameNotSlug.
Status check_package_name(std::string_view package);

// A fresh token: process id (what the cleanup of an ended process's leftovers goes by), '-', and
// 16 lower-case hex digits of the system's random source, which no other program can guess.
// Where the random source fails, the next value of one process-wide counter stands in for them.
std::string next_token();

std::string objects_dir(std::string_view root);
std::string packages_dir(std::string_view root, std::string_view package);
std::string package_dir(std::string_view root, std::string_view package, std::uint32_t version);
std::string stage_dir(std::string_view root, std::string_view package, std::string_view tx);
std::string trash_dir(std::string_view root, std::string_view package, std::uint32_t version,
                      std::string_view tx);
std::string state_dir(std::string_view root);
std::string lock_path(std::string_view root);
std::string journal_path(std::string_view root);
std::string record_path(std::string_view root);
std::string stored_manifests_dir(std::string_view root);
std::string stored_manifest_path(std::string_view root, std::string_view package,
                                 std::uint32_t version);
std::string chunks_dir(std::string_view root);
std::string chunk_path(std::string_view root, const Sha256Digest& digest);
std::string build_dir(std::string_view root);
std::string build_path(std::string_view root, std::string_view token);
// state/build/lane-<n>: the folder in which one assembler writes the build files of a batch.
std::string build_lane_dir(std::string_view root, std::size_t lane);
// The build file of `token` in `folder`, state/build or one of its lanes.
std::string build_path_in(std::string_view folder, std::string_view token);
std::string object_path(std::string_view root, const ObjectKey& key);
std::string seed_manifests_dir(std::string_view root, std::string_view package);

}  // namespace kvn
