#include "install/uninstall.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "host/folder_in_use.h"
#include "host/host_context.h"
#include "install/driver.h"
#include "install/fileops.h"
#include "install/held_file_retry.h"
#include "install/marker.h"
#include "install/scripts.h"
#include "platform/path_syntax.h"
#include "platform/process.h"

namespace kvn::installer {
namespace {

// The engine's folder that holds the root lock; Windows keeps the lock file, and so the folder,
// for as long as the lock is held.
constexpr std::string_view kStateFolder = "state";

// What the installation owns in the root and the program removes under the lock, in this order.
// The uninstaller and the marker come after these (uninstall.h says who removes them).
constexpr std::array<std::string_view, 3> kRemovedUnderLock = {"objects", "packages",
                                                               kLauncherExecutable};

// What is left of `names` beneath the held root after they were removed, never following a
// link, and what stayed tried again while attempts are left: the paths that stay, '/'-separated
// below the root.
std::vector<std::string> remove_owned(FileSystem& fs, OpenFolder& root,
                                      std::span<const std::string_view> names) {
  std::vector<std::string_view> pending(names.begin(), names.end());
  std::vector<std::string> stayed;
  const auto until = std::chrono::steady_clock::now() + kHeldFileWait;
  for (int attempt = 1;; ++attempt) {
    stayed.clear();
    std::vector<std::string_view> again;
    for (std::string_view name : pending) {
      const std::size_t before = stayed.size();
      auto left = fs.remove_tree_beneath(root, name, &stayed);
      // A link on the way fails the walk before it begins: the entry itself stays.
      if (!left) stayed.emplace_back(name);
      if (stayed.size() != before) again.push_back(name);
    }
    // Tried again at least once after a pause, also where the system's own waiting for a held
    // file (Windows' file calls wait for it) used up the whole wait in the first try.
    const bool waited = attempt > 1 && std::chrono::steady_clock::now() >= until;
    if (again.empty() || attempt >= kHeldFileAttempts || waited) return stayed;
    pending = std::move(again);
    fs.pause(kHeldFilePause);
  }
}

std::vector<std::string> remove_owned(FileSystem& fs, OpenFolder& root, std::string_view name) {
  return remove_owned(fs, root, std::span<const std::string_view>(&name, 1));
}

// The full paths of entries below `root`, as the player reads them on this system.
std::vector<std::string> shown_paths(const std::string& root, std::vector<std::string> below) {
  for (std::string& path : below) {
    std::replace(path.begin(), path.end(), '/', preferred_separator());
    path = path_join(root, path);
  }
  return below;
}

}  // namespace

InstallResult run_uninstall(const std::string& root_text, FileSystem& fs,
                            std::string_view script_notice) {
  const std::string root = normalize_install_root(root_text, fs);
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

  std::vector<std::string> stayed;
  {
    // The engine's own lock: no update runs while the installation goes, and none starts in the
    // middle of it. Held elsewhere (an update, a setup program) it is the setup program's answer.
    auto lock = acquire_lock(fs, root, host::kInstallerLockWait);
    if (!lock) return codes::kInstallationBusy;
    // The lock was taken by the path: it is this installation's only while the path still leads
    // to the folder held.
    auto same = fs.is_held_folder(**held, root);
    if (!same || !*same) return codes::kRootNotAFolder;
    stayed = remove_owned(fs, **held, kRemovedUnderLock);
    // Everything of the state folder but the lock file, which stays while it is held; no
    // attempts again, the folder is removed once more after the lock is let go.
    fs.remove_tree_beneath(**held, kStateFolder);
  }
  std::vector<std::string> state_stayed = remove_owned(fs, **held, kStateFolder);
  stayed.insert(stayed.end(), state_stayed.begin(), state_stayed.end());
  // Files that could not go are in use elsewhere: the marker, the uninstaller and the profile's
  // entries stay, so that the uninstaller can be run again once they are free, and the player
  // learns which they are.
  if (!stayed.empty()) return {codes::kInstallationBusy, FilesInUse{shown_paths(root, stayed)}};
  if (!script_removes_uninstaller()) {
    std::vector<std::string> last = remove_owned(fs, **held, kUninstallerExecutable);
    if (last.empty()) last = remove_owned(fs, **held, kMarkerName);
    if (!last.empty()) return {codes::kInstallationBusy, FilesInUse{shown_paths(root, last)}};
  }
  return run_removal_script(root, current_process_id(), script_notice);
}

}  // namespace kvn::installer
