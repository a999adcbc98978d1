#include "install/uninstall.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "host/folder_in_use.h"
#include "host/host_context.h"
#include "install/driver.h"
#include "install/fileops.h"
#include "install/marker.h"
#include "install/scripts.h"
#include "platform/process.h"

namespace kvn::installer {
namespace {

// The engine's folder that holds the root lock; Windows keeps the lock file, and so the folder,
// for as long as the lock is held.
constexpr std::string_view kStateFolder = "state";

// What the installation owns in the root and the program removes under the lock, in this order.
// The uninstaller and the marker come after these (uninstall.h says who removes them).
constexpr std::array<std::string_view, 4> kRemovedUnderLock = {"objects", "packages", kStateFolder,
                                                               kLauncherExecutable};

// Removes `name` beneath the held root, never following a link; how many entries stay.
std::uint64_t remove_owned(FileSystem& fs, OpenFolder& root, std::string_view name) {
  auto left = fs.remove_tree_beneath(root, name);
  return left ? *left : 1;
}

}  // namespace

InstallResult run_uninstall(const std::string& root_text, FileSystem& fs) {
  const std::string root = normalize_install_root(root_text);
  if (InstallResult r = validate_install_root(root, fs); !r.ok()) return r;
  // Opened once for the whole removal: the marker is read and everything is deleted in this very
  // folder, whatever becomes of its path meanwhile. A parent renamed, or the root swapped for a
  // link to another installation, leads nowhere else; that other installation's marker would not
  // name this root anyway.
  auto held = fs.open_folder(root);
  if (!held || !marker_matches_in(fs, **held, root)) return codes::kNotAnInstallation;
  // The launcher runs as root/KestruneLauncher.exe, outside packages: the removal would delete
  // the game and then stop at the locked launcher, leaving the rest behind.
  if (host::folder_in_use(path_join(root, "packages")) ||
      host::program_in_use(path_join(root, kLauncherExecutable)))
    return codes::kProductRunning;

  std::uint64_t state_left = 0;
  std::uint64_t left = 0;
  {
    // The engine's own lock: no update runs while the installation goes, and none starts in the
    // middle of it. Held elsewhere (an update, a setup program) it is the setup program's answer.
    auto lock = acquire_lock(fs, root, host::kInstallerLockWait);
    if (!lock) return codes::kInstallationBusy;
    // The lock was taken by the path: it is this installation's only while the path still leads
    // to the folder held.
    auto same = fs.is_held_folder(**held, root);
    if (!same || !*same) return codes::kRootNotAFolder;
    for (std::string_view name : kRemovedUnderLock) {
      (name == kStateFolder ? state_left : left) += remove_owned(fs, **held, name);
    }
    if (!script_removes_uninstaller()) left += remove_owned(fs, **held, kUninstallerExecutable);
  }
  if (state_left != 0) state_left = remove_owned(fs, **held, kStateFolder);
  // Files that could not go are in use elsewhere (or not this user's to remove): the marker
  // stays, so that the uninstaller can be run again once they are free.
  if (left + state_left != 0) return codes::kInstallationBusy;
  if (!script_removes_uninstaller() && remove_owned(fs, **held, kMarkerName) != 0) {
    return codes::kInstallationBusy;
  }
  return run_system_script(removal_script(), root, current_process_id());
}

}  // namespace kvn::installer
