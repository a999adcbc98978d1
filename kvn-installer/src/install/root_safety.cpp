#include "install/root_safety.h"

#include "platform/path_syntax.h"

namespace kvn::installer {
namespace {

InstallResult refused(const std::string& folder) {
  return InstallResult(codes::kRootNotAFolder, {UnsafeReason::AnotherAccountsFolder, folder});
}

}  // namespace

InstallResult check_folders_of_root(FileSystem& fs, const std::string& root) {
  const PathParts parts = split_path(root);
  for (std::size_t count = 0; count <= parts.names.size(); ++count) {
    const bool is_root = count == parts.names.size();
    const std::string folder = is_root ? root : parts.ancestor(count);
    auto owned = fs.ownership(folder);
    // What does not exist yet is made by the program, with its own access; what cannot be
    // looked at fails the steps that need it.
    if (!owned) continue;
    if (owned->owner == Owner::Other) return refused(folder);
    if (!is_root && owned->others_may_replace) return refused(folder);
  }
  return InstallResult::success();
}

InstallResult secure_root(FileSystem& fs, const std::string& root) {
  auto owned = fs.ownership(root);
  if (!owned) return codes::kAccessDenied;
  if (owned->owner == Owner::Other) return refused(root);
  if (!owned->others_may_change) return InstallResult::success();
  if (!fs.set_folder_access(root, Access::OwnerChanges)) return refused(root);
  return InstallResult::success();
}

}  // namespace kvn::installer
