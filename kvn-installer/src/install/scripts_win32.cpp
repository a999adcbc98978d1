#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "install/scripts.h"
#include "platform/win32.h"

namespace kvn::installer {

std::string_view registration_script() {
  return kRegistrationScript;
}

std::string_view removal_script() {
  return kRemovalScript;
}

std::string_view elevation_script() {
  return kElevationScript;
}

bool script_removes_uninstaller() {
  return true;
}

namespace {

// The system folder, or nothing when it is unknown.
std::string system_folder() {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  auto text = utf8_from_wide(std::wstring_view(folder, n));
  return text ? *text : std::string();
}

// The system's own PowerShell, by its full path. A bare "powershell.exe" would be looked up in
// the setup program's folder first, usually the player's downloads, where any file of that name
// would run in its place, with administrator rights in the elevated restart. Empty when the
// system folder is unknown, which makes the start fail.
std::string system_powershell(const std::string& folder) {
  if (folder.empty()) return {};
  return folder + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace

host::LaunchSpec script_command(std::string_view script, bool elevation) {
  host::LaunchSpec spec;
  const std::string folder = system_folder();
  spec.program = system_powershell(folder);
  // A folder no installation lives in: Windows keeps a process's working folder open, and the
  // removal script could not delete a root it was started in.
  spec.working_directory = folder;
  if (!elevation) spec.arguments.emplace_back("-NoLogo");
  spec.arguments.emplace_back("-NoProfile");
  spec.arguments.emplace_back("-NonInteractive");
  spec.arguments.emplace_back("-Command");
  spec.arguments.emplace_back(script);
  return spec;
}

}  // namespace kvn::installer
