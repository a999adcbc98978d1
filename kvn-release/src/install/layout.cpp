#include "install/layout.h"

#include <atomic>

#include "diag_codes.h"
#include "manifest/names.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "random_hex.h"

namespace kvn {

Status check_package_name(std::string_view package) {
  if (!is_slug(package)) return fail(ReleaseError::invalid(diag::kPackageNameNotSlug));
  return {};
}

namespace {

// The random part of a token: 64 bits, so that the name of a file the engine is about to create
// cannot be told from the names it made before (another account may list the folder), nor
// planted in time by a program that tries names in a loop.
constexpr std::size_t kTokenRandomBytes = 8;

}  // namespace

std::string next_token() {
  // Asked once: a build makes a token per file, and the process never changes under it.
  static const std::string process = std::to_string(current_process_id()) + "-";
  if (auto bits = random_hex(kTokenRandomBytes)) return process + *bits;
  // Without a random source the names may be guessed, but stay distinct, and each file is still
  // created only where nothing is: a planted one ends the work as an unsafe path.
  static std::atomic<std::uint64_t> counter{0};
  return process + std::to_string(counter.fetch_add(1) + 1);
}

std::string objects_dir(std::string_view root) { return path_join(root, "objects"); }
std::string packages_dir(std::string_view root, std::string_view package) {
  return path_join(path_join(root, "packages"), package);
}
std::string package_dir(std::string_view root, std::string_view package, std::uint32_t version) {
  return path_join(packages_dir(root, package), std::to_string(version));
}
std::string stage_dir(std::string_view root, std::string_view package, std::string_view tx) {
  return path_join(packages_dir(root, package), ".stage-" + std::string(tx));
}
std::string trash_dir(std::string_view root, std::string_view package, std::uint32_t version,
                      std::string_view tx) {
  return path_join(packages_dir(root, package),
                   ".trash-" + std::to_string(version) + "-" + std::string(tx));
}
std::string state_dir(std::string_view root) { return path_join(root, "state"); }
std::string lock_path(std::string_view root) { return path_join(state_dir(root), "lock"); }
std::string journal_path(std::string_view root) { return path_join(state_dir(root), "journal"); }
std::string record_path(std::string_view root) { return path_join(state_dir(root), "record.bin"); }
std::string stored_manifests_dir(std::string_view root) {
  return path_join(state_dir(root), "manifests");
}
std::string stored_manifest_path(std::string_view root, std::string_view package,
                                 std::uint32_t version) {
  return path_join(stored_manifests_dir(root),
                   std::string(package) + "-" + std::to_string(version) + ".bin");
}
std::string chunks_dir(std::string_view root) { return path_join(state_dir(root), "chunks"); }
std::string chunk_path(std::string_view root, const Sha256Digest& digest) {
  return path_join(chunks_dir(root), to_hex(digest));
}
std::string build_dir(std::string_view root) { return path_join(state_dir(root), "build"); }
std::string build_path(std::string_view root, std::string_view token) {
  return build_path_in(build_dir(root), token);
}
std::string build_lane_dir(std::string_view root, std::size_t lane) {
  return path_join(build_dir(root), "lane-" + std::to_string(lane));
}
std::string build_path_in(std::string_view folder, std::string_view token) {
  return path_join(folder, "obj-" + std::string(token));
}
std::string object_path(std::string_view root, const ObjectKey& key) {
  std::string hex = to_hex(key.digest);
  std::string name = hex;
  if (key.prefix_len != 0) name += ".p" + std::to_string(key.prefix_len);
  return path_join(path_join(objects_dir(root), hex.substr(0, 2)), name);
}
std::string seed_manifests_dir(std::string_view root, std::string_view package) {
  return path_join(path_join(path_join(root, "seed"), "manifests"), package);
}

}  // namespace kvn
