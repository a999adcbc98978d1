// Windows: which window the program's message boxes and folder picker belong to. A dialog owned
// by a window disables that window until it is closed; owned by whatever window is in front, a
// failure shown while the player is in another program would lock that program's window.
#pragma once

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kvn::installer {

// The installer window when it is on the screen: the visible top-level window of the calling
// thread, which is the one every dialog and the window itself run on. Nothing when there is none
// (the uninstaller's question, or after the window has left the screen): the dialog then belongs
// to no window and disables none.
HWND dialog_owner();

}  // namespace kvn::installer
#endif
