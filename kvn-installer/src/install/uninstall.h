// Removing an installation: the checks that must pass before anything is deleted, then the
// removal script, which waits for this program to end because it deletes this very file.
#pragma once

#include <string>

#include "install/install_result.h"
#include "platform/fs.h"

namespace kvn::installer {

// I201/I202 for an unusable root, I221 without a matching marker, I222 while a program runs
// from root/packages or root/KestruneLauncher.exe runs, I218 when the removal script cannot be
// started.
InstallResult run_uninstall(const std::string& root, FileSystem& fs = FileSystem::native());

}  // namespace kvn::installer
