// A program that keeps a file open as a running game or an editor does, for the uninstall tests
// under wine: `held_open.exe PATH READY STOP` opens PATH for reading, sharing reading only (so
// that nobody may delete or change it meanwhile), makes the file READY once it holds PATH, and
// holds it until the file STOP exists (two minutes at most). Exits 0 after holding it, 1 when
// PATH cannot be opened.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// How long the program holds the file at most, so that a test that never tells it to stop
// leaves nothing running for long.
constexpr DWORD kLongestHoldMs = 120000;
// How often it looks for STOP.
constexpr DWORD kLookMs = 10;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 1;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (DWORD waited = 0; waited < kLongestHoldMs; waited += kLookMs) {
    if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(kLookMs);
  }
  CloseHandle(held);
  return 0;
}
