/*
 * Picks the parent process for programs that must run without this program's administrator rights,
 * asking the process token first and looking for the desktop shell only when that token is
 * elevated.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "host/unelevated_parent.h"
#include "platform/win32.h"

namespace kvn::host {

bool running_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  OwnedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return true;
  return elevation.TokenIsElevated != 0;
}

std::expected<void*, OsError> unelevated_parent() {
  if (!running_elevated()) return nullptr;
  HWND shell = GetShellWindow();
  if (shell == nullptr) return win32_fail(ERROR_NOT_FOUND);
  DWORD id = 0;
  GetWindowThreadProcessId(shell, &id);
  // The shell window can vanish after GetShellWindow; id then keeps its 0.
  if (id == 0) return win32_fail(ERROR_NOT_FOUND);
  HANDLE process = OpenProcess(PROCESS_CREATE_PROCESS, FALSE, id);
  // A null success already means "not elevated", so a failed open must be returned as an error.
  if (process == nullptr) return win32_fail();
  return process;
}

}  // namespace kvn::host
