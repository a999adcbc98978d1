// A child for the process-start tests. It reports what it received into the file named by
// KST_PROBE_OUT, one "key=value" line each (tests/support/child_report.h): its folder, its
// arguments (as its C runtime split them), the variables named in KST_PROBE_SHOW
// (comma-separated), the kind of its standard output and the rights it runs with (POSIX: "uid",
// "euid", "gid", "egid" and "groups", sorted and comma-separated; Windows: "elevated", yes or no,
// and "parent", the process id of the process it was started as a child of). KST_PROBE_GO names
// a file it waits for before reporting; KST_PROBE_EXIT is its exit status; KST_PROBE_SIGNAL makes
// it end by SIGTERM (POSIX).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_report_writer.h"

namespace {

#ifdef _WIN32
// Variable values as UTF-8; the narrow getenv would give them in the ANSI code page.
std::string variable(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  return value == nullptr ? "<unset>" : kvn::test::report_utf8(value);
}

std::string output_kind() {
  return kvn::test::report_handle_kind(STD_OUTPUT_HANDLE);
}

void report_rights(kvn::test::ChildReportWriter& report) {
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool known =
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  if (token != nullptr) CloseHandle(token);
  report.word("elevated", !known ? "unknown" : elevation.TokenIsElevated ? "yes" : "no");
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  report.word("parent", std::to_string(parent));
}
#else
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "<unset>" : value;
}

std::string output_kind() {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/1", ec);
  if (ec) return "none";
  return target == "/dev/null" ? "device" : "other";
}

void report_rights(kvn::test::ChildReportWriter& report) {
  report.word("uid", std::to_string(::getuid()));
  report.word("euid", std::to_string(::geteuid()));
  report.word("gid", std::to_string(::getgid()));
  report.word("egid", std::to_string(::getegid()));
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  std::sort(groups.begin(), groups.end());
  std::string list;
  for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
  report.word("groups", list);
}
#endif

int run(const std::vector<std::string>& arguments) {
  const std::string go = variable("KST_PROBE_GO");
  if (go != "<unset>") {
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kvn::test::ChildReportWriter report;
  report.text("cwd", std::filesystem::current_path().generic_string());
  for (const std::string& argument : arguments) report.text("arg", argument);
  std::string names = variable("KST_PROBE_SHOW");
  for (std::size_t start = 0; names != "<unset>" && start <= names.size();) {
    std::size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    const std::string value = variable(name.c_str());
    report.variable(name, value == "<unset>" ? std::nullopt : std::optional(value));
    start = end + 1;
  }
  report.word("stdout", output_kind());
  report_rights(report);
  report.write(variable("KST_PROBE_OUT"));
#ifndef _WIN32
  if (variable("KST_PROBE_SIGNAL") != "<unset>") ::kill(::getpid(), SIGTERM);
#endif
  return std::atoi(variable("KST_PROBE_EXIT").c_str());
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(kvn::test::report_utf8(argv[i]));
  return run(arguments);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
