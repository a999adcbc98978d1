// The terminal test of progress.h, Windows form: a console, not a file or a pipe.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "progress.h"

namespace kst {

bool stderr_is_terminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode) != 0;
}

}  // namespace kst
