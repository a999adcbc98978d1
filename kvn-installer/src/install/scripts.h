// The scripts that change the user's profile outside the install root: registration (shortcuts
// and the uninstall entry), removal (uninstall) and the elevated restart. Windows runs the
// PowerShell texts through powershell.exe; POSIX runs /bin/sh scripts that do the same job with
// the same variables, exit statuses and codes. Data reaches a script only through its
// environment, never through its text or arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/process_launch.h"
#include "install/install_result.h"

namespace kvn::installer {

// The PowerShell texts, line feeds between lines and one at the end; the elevation script is a
// single line.
extern const std::string_view kRegistrationScript;
extern const std::string_view kRemovalScript;
extern const std::string_view kElevationScript;

// The texts this system runs: the PowerShell ones on Windows, the sh ones elsewhere.
std::string_view registration_script();
std::string_view removal_script();
std::string_view elevation_script();

// Whether the removal script, once the uninstaller has ended, deletes the uninstaller's own file
// and the marker (Windows, which cannot delete a running program's file); elsewhere the
// uninstaller deletes both and the script only the profile's entries and the emptied root.
bool script_removes_uninstaller();

// Runs `script` in the system's script host (PowerShell on Windows, /bin/sh elsewhere) with
// KST_INSTALL_ROOT = root and KST_INSTALL_VERSION added to the environment,
// standard handles connected to nothing and no window. With `wait_pid` (KST_WAIT_PID): started
// and let go, "I218" when it cannot be started. Without: waited for, "I219" when it cannot be
// started or waited for, "I220" when it ends with a status other than 0.
InstallResult run_system_script(
    std::string_view script, const std::string& root, std::optional<std::uint64_t> wait_pid,
    const std::vector<std::pair<std::string, std::string>>& environment = {});

// Starts the removal script for `root` (run_system_script with KST_WAIT_PID = wait_pid) and lets
// it go; "I218" when it cannot be started. A file it removes itself that a program holds is tried
// again as the uninstaller tries its own (KST_HELD_ATTEMPTS times, KST_HELD_PAUSE_MS apart); what
// stays then is left and the rest removed, and with a `notice` (KST_FILES_IN_USE, in a box
// captioned KST_NOTICE_CAPTION) the script shows it with those files after it. A quiet uninstall
// gives none: the script says nothing.
InstallResult run_removal_script(const std::string& root, std::uint64_t wait_pid,
                                 std::string_view notice);

// Runs the elevation script with KST_SETUP_EXE and KST_INSTALL_ROOT (the root normalised, so that
// its double quotes on the new command line hold exactly the root) and waits for it: true when
// it started and ended with status 0, that is once the elevated setup program was started.
bool run_elevation(const std::string& setup_exe, const std::string& root);

// How this system runs a script text: the interpreter and its arguments (the script the last
// one), started in a folder outside any install root (the system folder on Windows, "/"
// elsewhere): a script that inherited an uninstaller's working folder inside the root could not
// remove the root at its end. `elevation` drops "-NoLogo", as the elevated restart has always
// been run.
host::LaunchSpec script_command(std::string_view script, bool elevation);

}  // namespace kvn::installer
