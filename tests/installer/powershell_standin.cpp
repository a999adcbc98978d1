// Stands in for powershell.exe in the script tests under wine, which has no PowerShell. Built as
// powershell.exe next to the test program, where CreateProcessW looks first. It records into the
// file named by KST_STANDIN_OUT ("key=value" lines, texts as hex of their UTF-8 bytes):
//   cmdline, arg      its raw command line and its arguments as its C runtime split them
//   env:KST_...       the variables the scripts are given
//   cwd               the folder it was started in
//   encoding          "named" when every statement of the script that reads or writes a file
//                     names its encoding, else "missing:" and the hex of the first that does not
//                     (Windows PowerShell reads a file without a byte-order mark in the ANSI code
//                     page and writes UTF-16 unless told)
//   console_window, stdin, stdout, stderr
//                     what it has for a console and standard handles
// and exits with the status in KST_STANDIN_EXIT.
//
// A script that calls Start-Process is carried out as far as the command line goes: the
// -ArgumentList items (single-quoted texts and $env: variables joined with +) are evaluated and
// joined with spaces, as Windows PowerShell does, and -FilePath is started with that command
// line. The program started then, when it is this stand-in again (no -Command), records its raw
// command line as "cmdline=" into KST_STANDIN_OUT with ".started" appended, and exits 0.
//
// Started as `powershell.exe --linger READY STOP` it is a program that runs until the file STOP
// exists (two minutes at most), having made the file READY once it runs.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_report_writer.h"

namespace {

using kvn::test::ChildReportWriter;
using kvn::test::report_hex;
using kvn::test::report_utf8;

std::wstring wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

const wchar_t* variable(const wchar_t* name) {
  return _wgetenv(name);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The first line of the script that reads or writes a file without naming an encoding. Cmdlets
// take -Encoding, .NET file calls a [Text.Encoding]; a redirection cannot name one at all.
std::optional<std::string> line_without_encoding(const std::string& script) {
  static const char* const kCmdlets[] = {"Get-Content", "Set-Content", "Add-Content",
                                         "Out-File",    "Import-Csv",  "Export-Csv"};
  static const char* const kFileCalls[] = {"[IO.File]::", "[System.IO.File]::", "StreamReader",
                                           "StreamWriter"};
  for (const std::string& line : lines_of(script)) {
    bool touches = false, named = false;
    for (const char* cmdlet : kCmdlets) {
      if (contains(line, cmdlet)) touches = true;
    }
    if (touches && contains(line, "-Encoding ")) named = true;
    for (const char* call : kFileCalls) {
      if (contains(line, call)) {
        touches = true;
        named = contains(line, "Encoding]::");
      }
    }
    if (contains(line, " > ") || contains(line, " >> ") || contains(line, "*>")) {
      touches = true;
      named = false;
    }
    if (touches && !named) return line;
  }
  return std::nullopt;
}

// One item of a Start-Process argument list: single-quoted texts and $env: variables joined
// with +, in parentheses or not.
std::string evaluate_item(std::string item) {
  std::string value;
  std::size_t i = 0;
  while (i < item.size()) {
    const char c = item[i];
    if (c == '\'') {
      std::size_t end = item.find('\'', i + 1);
      if (end == std::string::npos) end = item.size();
      value += item.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (item.compare(i, 5, "$env:") == 0) {
      std::size_t end = i + 5;
      while (end < item.size() &&
             (std::isalnum(static_cast<unsigned char>(item[end])) != 0 || item[end] == '_')) {
        ++end;
      }
      const wchar_t* found = variable(wide(item.substr(i + 5, end - i - 5)).c_str());
      if (found != nullptr) value += report_utf8(found);
      i = end;
    } else {
      ++i;  // blanks, parentheses and the + between parts
    }
  }
  return value;
}

// The -ArgumentList items of the script's Start-Process: @(item, item, ...), split at the
// commas outside quotes and parentheses.
std::vector<std::string> argument_list(const std::string& script) {
  std::vector<std::string> items;
  std::size_t at = script.find("-ArgumentList @(");
  if (at == std::string::npos) return items;
  at += 16;
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (; at < script.size(); ++at) {
    const char c = script[at];
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') {
      if (depth == 0) break;
      --depth;
    }
    if (!quoted && depth == 0 && c == ',') {
      items.push_back(evaluate_item(current));
      current.clear();
      continue;
    }
    current += c;
  }
  items.push_back(evaluate_item(current));
  return items;
}

// Start-Process as far as the command line goes; false when the program could not be started.
bool start_process(const std::string& script) {
  const wchar_t* program = variable(L"KST_SETUP_EXE");
  if (program == nullptr) return false;
  std::string line = "\"" + report_utf8(program) + "\"";
  for (const std::string& item : argument_list(script)) line += " " + item;
  std::wstring command = wide(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

int linger(const wchar_t* ready, const wchar_t* stop) {
  std::ofstream(std::filesystem::path(ready)) << "running\n";
  for (int i = 0; i < 1200 && GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--linger") return linger(argv[2], argv[3]);
  const wchar_t* out_name = variable(L"KST_STANDIN_OUT");
  if (out_name == nullptr) return 99;
  const std::wstring out_path(out_name);
  std::string script;
  bool has_script = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"-Command") {
      script = report_utf8(argv[i + 1]);
      has_script = true;
    }
  }
  if (!has_script) {
    ChildReportWriter started;
    started.text("cmdline", report_utf8(GetCommandLineW()));
    started.write(out_path + L".started");
    return 0;
  }

  ChildReportWriter report;
  report.text("cmdline", report_utf8(GetCommandLineW()));
  for (int i = 1; i < argc; ++i) report.text("arg", report_utf8(argv[i]));
  for (const wchar_t* name :
       {L"KST_INSTALL_ROOT", L"KST_INSTALL_VERSION", L"KST_WAIT_PID", L"KST_SETUP_EXE",
        L"KST_HELD_ATTEMPTS", L"KST_HELD_PAUSE_MS", L"KST_FILES_IN_USE", L"KST_NOTICE_CAPTION"}) {
    const wchar_t* value = variable(name);
    report.variable(report_utf8(name),
                    value == nullptr ? std::nullopt : std::optional(report_utf8(value)));
  }
  wchar_t folder[MAX_PATH] = {};
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
  report.text("cwd", n > 0 && n < MAX_PATH ? report_utf8(folder) : std::string());
  const std::optional<std::string> unnamed = line_without_encoding(script);
  report.word("encoding", unnamed ? "missing:" + report_hex(*unnamed) : std::string("named"));
  report.word("console_window", GetConsoleWindow() != nullptr ? "yes" : "no");
  report.word("stdin", kvn::test::report_handle_kind(STD_INPUT_HANDLE));
  report.word("stdout", kvn::test::report_handle_kind(STD_OUTPUT_HANDLE));
  report.word("stderr", kvn::test::report_handle_kind(STD_ERROR_HANDLE));
  const bool started = !contains(script, "Start-Process") || start_process(script);
  report.write(out_path);
  if (!started) return 1;
  const wchar_t* status = variable(L"KST_STANDIN_EXIT");
  return status == nullptr ? 0 : _wtoi(status);
}
