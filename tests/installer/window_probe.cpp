// What Windows does to the setup program's window from outside, for the window tests under wine,
// which cannot do it itself:
//   window_probe.exe dpi-change DPI LEFT TOP WIDTH HEIGHT
// sends the window the change of scale that Windows sends when it is moved onto a monitor of DPI
// dots per inch (WM_DPICHANGED), with the rectangle suggested for it there, and exits 0 once the
// window has handled it (2 when there is no window, 3 when the message cannot be made).
//
// Windows sends that message to a window of its own process, where the rectangle's address is
// valid. Sent from here it crosses processes, and whether wine copies the rectangle over is its
// own affair: the rectangle lies at one address in both processes, so the window reads it either
// way.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr SIZE_T kPage = 4096;

int send_dpi_change(HWND window, int dpi, const RECT& suggested) {
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process_id);
  if (process == nullptr) return 3;
  void* there = VirtualAllocEx(process, nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  void* here = there == nullptr
                   ? nullptr
                   : VirtualAlloc(there, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (here == nullptr || here != there ||
      !WriteProcessMemory(process, there, &suggested, sizeof(suggested), nullptr)) {
    CloseHandle(process);
    return 3;
  }
  std::memcpy(here, &suggested, sizeof(suggested));
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(there));
  CloseHandle(process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "dpi-change") return 1;
  HWND window = FindWindowW(L"GLFW30", L"Kestrune Installer");
  if (window == nullptr) return 2;
  const int left = std::atoi(argv[3]);
  const int top = std::atoi(argv[4]);
  const RECT suggested{left, top, left + std::atoi(argv[5]), top + std::atoi(argv[6])};
  return send_dpi_change(window, std::atoi(argv[2]), suggested);
}
