// A stand-in of the desktop shell for the launcher-start tests on Windows. Like the shell it runs
// without administrator rights: started elevated, it starts itself again unelevated and waits for
// that one. Its window becomes the desktop's shell window (SetShellWindow); then it writes a
// report with its process id ("pid") into the file named by its first argument
// (tests/support/child_report.h) and runs until the file named by its second argument exists.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "child_report_writer.h"
#include "unelevated_start.h"

// Exported by user32 and used by shells to name their window; the headers do not declare it.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

namespace {

// The exit status when the shell's part could not be played.
constexpr int kNoShell = 3;
// How often the stop file is looked for.
constexpr DWORD kStopPollMs = 20;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (kvn::test::elevated_here()) {
    const std::wstring line =
        L"\"" + std::wstring(argv[0]) + L"\" \"" + argv[1] + L"\" \"" + argv[2] + L"\"";
    const kvn::test::UnelevatedStart started = kvn::test::start_unelevated(line);
    if (started.process == nullptr) return kNoShell;
    WaitForSingleObject(started.process, INFINITE);
    DWORD status = kNoShell;
    GetExitCodeProcess(started.process, &status);
    CloseHandle(started.process);
    return static_cast<int>(status);
  }
  // A message-only window: a shell window needs no screen, and the tests run without one.
  HWND window = CreateWindowExW(0, L"STATIC", L"shell stand-in", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
  if (window == nullptr || !SetShellWindow(window)) return kNoShell;
  kvn::test::ChildReportWriter report;
  report.word("pid", std::to_string(GetCurrentProcessId()));
  report.write(argv[1]);
  while (!std::filesystem::exists(argv[2])) Sleep(kStopPollMs);
  DestroyWindow(window);
  return 0;
}
