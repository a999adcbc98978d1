// Starting the installed launcher once the player confirms the finished install.
#pragma once

#include <string>

namespace kvn::host {

// Starts root/KestruneLauncher.exe (root trimmed of surrounding white space) with no arguments,
// in root, with this program's environment and standard handles, not waiting for it, as the user
// who started this program and with no more rights (process_launch.h: as_invoking_user). False
// when it cannot be started so, and then it is not started at all.
bool start_launcher(const std::string& root);

}  // namespace kvn::host
