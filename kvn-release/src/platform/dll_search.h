// Where a Windows program loads system libraries from: the system folder alone. The loader and
// LoadLibrary look in the program's own folder first, before the system's, so a library planted
// beside KST-Uninstall.exe in the install root (a folder the player's other programs may write),
// or beside KST-Setup.exe in a downloads folder, would otherwise run with the program's rights,
// an administrator's after the elevated restart.
#pragma once

namespace kvn {

// From here on every library this process loads by name (LoadLibrary, a toolkit's own lazy
// loads, the delay-loaded imports of cmake/WindowsPrograms.cmake) comes from the system folder,
// the delay-loaded ones by their full path there. The first call of every Windows program's
// main(), before anything could load a library; nothing on POSIX, whose loader never looks
// beside the program.
void harden_dll_search();

}  // namespace kvn
