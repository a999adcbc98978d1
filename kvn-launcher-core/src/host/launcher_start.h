// Starting the installed launcher once the player confirms the finished install.
#pragma once

#include <string>

namespace kvn::host {

// Starts root/KestruneLauncher.exe (root trimmed of surrounding white space) with no arguments,
// in root, with this program's environment and standard handles, not waiting for it. False when
// it cannot be started.
bool start_launcher(const std::string& root);

}  // namespace kvn::host
