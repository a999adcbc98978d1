// Windows forms of the two file operations that standard C++ lacks (file_io.h), and the terminal
// test of progress.h.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "file_io.h"
#include "progress.h"

namespace kst {
namespace {

// GetLastError codes belong to the Windows system category, so the error text comes from the
// system.
kvn::ReleaseError last_error(const fs::path& path, DWORD err) {
  return io_error(path, std::error_code(static_cast<int>(err), std::system_category()));
}

}  // namespace

kvn::Status sync_file(const fs::path& path) {
  // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing is
  // written here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kvn::fail(last_error(path, GetLastError()));
  BOOL ok = FlushFileBuffers(h);
  // Read before CloseHandle, which may replace the thread's last error.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return kvn::fail(last_error(path, err));
  return {};
}

kvn::Result<bool> create_file_exclusive(const fs::path& path) {
  // CREATE_NEW tests and creates in one step, so of two racing callers just one gets true.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return kvn::fail(last_error(path, err));
  }
  CloseHandle(h);
  return true;
}

bool stderr_is_terminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for character devices that are not consoles, such as NUL.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode) != 0;
}

}  // namespace kst
