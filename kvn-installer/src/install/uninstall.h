// Removing an installation: the checks that must pass before anything is deleted, the removal
// itself under the root lock, through the root opened once and never through a link, then the
// removal script for the profile's entries. On Windows, where a running program's file cannot be
// deleted, the script waits for this program to end and deletes this very file and the marker;
// elsewhere the program deletes both itself, the marker last.
#pragma once

#include <string>
#include <string_view>

#include "install/install_result.h"
#include "platform/fs.h"

namespace kvn::installer {

// I201/I202 for an unusable root (I202 also when the root's path leads elsewhere once the lock is
// taken), I221 without a matching marker, I222 while a program runs from root/packages or
// root/KestruneLauncher.exe runs, I228 while the root lock is held elsewhere, and I228 with the
// files that stayed (files_in_use) when the removal was left partial: files a program held
// past the tries again of held_file_retry.h; everything else is removed, and the marker, the
// uninstaller and the profile's entries stay, so that it can be run again. I218 when the removal
// script cannot be started. `script_notice` is what the removal script shows, with the files
// after it, when of those it removes some stay (run_removal_script); empty, it says nothing.
InstallResult run_uninstall(const std::string& root, FileSystem& fs = FileSystem::native(),
                            std::string_view script_notice = {});

}  // namespace kvn::installer
