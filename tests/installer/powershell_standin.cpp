// Stands in for powershell.exe in the script tests under wine, which has no PowerShell. Built as
// powershell.exe next to the test program, where CreateProcessW looks first. It records its raw
// command line, its arguments as its C runtime split them, the KST_ variables and what it has for
// a console and standard output into the file named by KST_STANDIN_OUT ("key=value" lines, texts
// as hex of their UTF-8 bytes), and exits with the status in KST_STANDIN_EXIT.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const wchar_t* variable(const wchar_t* name) {
  return _wgetenv(name);
}

std::string handle_kind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "device";
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "other";
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* out_name = variable(L"KST_STANDIN_OUT");
  if (out_name == nullptr) return 99;
  const std::wstring out_path(out_name);
  {
    std::ofstream out(std::filesystem::path(out_path + L".tmp"),
                      std::ios::binary | std::ios::trunc);
    out << "cmdline=" << hex(utf8(GetCommandLineW())) << "\n";
    for (int i = 1; i < argc; ++i) out << "arg=" << hex(utf8(argv[i])) << "\n";
    for (const wchar_t* name :
         {L"KST_INSTALL_ROOT", L"KST_INSTALL_VERSION", L"KST_WAIT_PID", L"KST_SETUP_EXE"}) {
      const wchar_t* value = variable(name);
      out << "env:" << utf8(name) << "=" << (value == nullptr ? "unset" : hex(utf8(value))) << "\n";
    }
    out << "console_window=" << (GetConsoleWindow() != nullptr ? "yes" : "no") << "\n";
    out << "stdin=" << handle_kind(STD_INPUT_HANDLE) << "\n";
    out << "stdout=" << handle_kind(STD_OUTPUT_HANDLE) << "\n";
    out << "stderr=" << handle_kind(STD_ERROR_HANDLE) << "\n";
  }
  MoveFileExW((out_path + L".tmp").c_str(), out_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  const wchar_t* status = variable(L"KST_STANDIN_EXIT");
  return status == nullptr ? 0 : _wtoi(status);
}
