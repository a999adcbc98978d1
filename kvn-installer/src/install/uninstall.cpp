#include "install/uninstall.h"

#include "host/folder_in_use.h"
#include "install/driver.h"
#include "install/marker.h"
#include "install/scripts.h"
#include "platform/process.h"

namespace kvn::installer {

InstallResult run_uninstall(const std::string& root_text, FileSystem& fs) {
  const std::string root = normalize_install_root(root_text);
  if (InstallResult r = validate_install_root(root, fs); !r.ok()) return r;
  if (!marker_matches(root, fs)) return codes::kNotAnInstallation;
  // The launcher runs as root/KestruneLauncher.exe, outside packages: the removal would delete
  // the game and then stop at the locked launcher, leaving the rest behind.
  if (host::folder_in_use(path_join(root, "packages")) ||
      host::program_in_use(path_join(root, kLauncherExecutable)))
    return codes::kProductRunning;
  return run_system_script(removal_script(), root, current_process_id());
}

}  // namespace kvn::installer
