// Other accounts of the same machine and the install root. Only the player (and the system's
// administrators) may change an installation: a root that another account made beforehand, or
// that another account may write, would let it replace the launcher the player starts next.
#pragma once

#include <string>

#include "install/install_result.h"
#include "platform/fs.h"

namespace kvn::installer {

// Before anything is written: every folder above the root that exists must belong to the
// player or an administrator and must not let others take away or replace what it holds (on
// POSIX a folder others may write without the sticky bit, such as /tmp has), or another account
// could swap the root for one of its own while the program works in it; and a root that exists
// must belong to the player or an administrator. Refused: kRootNotAFolder, naming the folder.
InstallResult check_folders_of_root(FileSystem& fs, const std::string& root);

// Once the root exists (made by the program with Access::OwnerChanges, or found): it must
// belong to the player or an administrator, and one that others may change is given
// Access::OwnerChanges, as if the program had made it. Refused as check_folders_of_root.
InstallResult secure_root(FileSystem& fs, const std::string& root);

}  // namespace kvn::installer
