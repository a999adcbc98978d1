#include "main/dialog_owner.h"

namespace kvn::installer {

HWND dialog_owner() {
  HWND found = nullptr;
  // The thread's own windows only: another program's, even in front, is never an owner. A
  // window owned by another (a dialog already open) or hidden (the window system's helpers) is
  // not the installer window.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM out) -> BOOL {
        if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr) return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace kvn::installer
