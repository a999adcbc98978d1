#include "install/scripts.h"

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

// The program is looked up the way CreateProcessW looks up a bare name: the setup program's own
// folder first, then the system folders and PATH.
host::LaunchSpec script_command(std::string_view script, bool elevation) {
  host::LaunchSpec spec;
  spec.program = "powershell.exe";
  if (!elevation) spec.arguments.emplace_back("-NoLogo");
  spec.arguments.emplace_back("-NoProfile");
  spec.arguments.emplace_back("-NonInteractive");
  spec.arguments.emplace_back("-Command");
  spec.arguments.emplace_back(script);
  return spec;
}

}  // namespace kvn::installer
