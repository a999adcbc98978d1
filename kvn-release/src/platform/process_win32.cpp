/*
 * Answers questions about processes through Win32 and hands the program's own path back as UTF-8.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "platform/process.h"
#include "platform/win32.h"

namespace kvn {

std::uint64_t current_process_id() {
  return GetCurrentProcessId();
}

bool process_running(std::uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFull) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  // Access denied means the process exists but this user may not open it, so it counts as running.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while a handle to it remains. Its handle is then
  // signaled, so only a timeout means it runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::expected<std::string, OsError> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(os_error_from_win32(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // Doubling from 260 first passes this limit at 33280; a path that fills even that is an error.
    if (path.size() >= 32768)
      return std::unexpected(os_error_from_win32(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);  // cut short: GetModuleFileNameW filled the whole buffer
  }
  return utf8_from_wide(path);
}

}  // namespace kvn
