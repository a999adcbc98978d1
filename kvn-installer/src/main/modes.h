// What one start of the program does: it reads its arguments and its own file name and runs
// exactly one mode. The same file copied into the root as KST-Uninstall.exe is the uninstaller
// because of that name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_result.h"

namespace kvn::installer {

enum class Mode : std::uint8_t {
  WindowInstall,
  QuietInstall,
  ConfirmedUninstall,
  QuietUninstall,
};

// The window's starting point.
struct StartupOptions {
  std::string root_text;
  bool english = true;
  bool start_at_once = false;
};

struct ModeChoice {
  Mode mode = Mode::WindowInstall;
  bool english = true;
  // Install modes: the --root value. Uninstall modes: the folder of the running program.
  std::optional<std::string> root;
  StartupOptions window;  // WindowInstall only
};

// `executable_path` is the running program's file, when it could be determined.
ModeChoice select_mode(const std::vector<std::string>& arguments,
                       const std::optional<std::string>& executable_path);

// True when the file name's stem is "kst-uninstall" in any ASCII case.
bool is_uninstaller_name(std::string_view executable_path);

// Runs the chosen mode to its end and returns the process's exit code.
int run_mode(const ModeChoice& choice);

}  // namespace kvn::installer
