/*
 * Decides from the arguments and the program's own file name which mode to run and with which
 * folder, without starting anything. Uninstalling is settled first, by option or by name, and
 * takes its folder from the program's location; only installs look at --root. The result is a
 * plain value for run_mode.
 */
#include "main/modes.h"

#include "install/driver.h"
#include "platform/path_syntax.h"

namespace kvn::installer {
namespace {

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (const std::string& a : arguments) {
    if (a == wanted) return true;
  }
  return false;
}

std::optional<std::string> root_option(const std::vector<std::string>& arguments) {
  // Stopping one short means a trailing --root without a value is ignored. The first --root that
  // has a value decides, even if normalizing it yields nothing.
  for (std::size_t k = 0; k + 1 < arguments.size(); ++k) {
    if (arguments[k] == "--root") return normalize_install_root(arguments[k + 1]);
  }
  return std::nullopt;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The folder that holds the running program, or the default root when that is unknown.
std::string uninstall_root(const std::optional<std::string>& executable_path) {
  if (!executable_path) return default_install_root();
  PathParts parts = split_path(*executable_path);
  // Without a name to remove, size() - 1 below would wrap round to a huge number.
  if (parts.names.empty()) return default_install_root();
  return parts.ancestor(parts.names.size() - 1);
}

}  // namespace

bool is_uninstaller_name(std::string_view executable_path) {
  std::string_view name = executable_path;
  // A backslash separates folders only where it is the preferred separator; elsewhere it is part
  // of the name.
  if (std::size_t slash = name.find_last_of(preferred_separator() == '\\' ? "\\/" : "/");
      slash != std::string_view::npos)
    name = name.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  std::size_t dot = name.rfind('.');
  // Only the last extension is cut: "KST-Uninstall.exe" gives "KST-Uninstall", which matches,
  // while "kst-uninstall.old.exe" gives "kst-uninstall.old", which does not. A leading dot does
  // not start an extension.
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  constexpr std::string_view kStem = "kst-uninstall";
  if (stem.size() != kStem.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (ascii_lower(stem[i]) != kStem[i]) return false;
  }
  return true;
}

ModeChoice select_mode(const std::vector<std::string>& arguments,
                       const std::optional<std::string>& executable_path) {
  ModeChoice choice;
  choice.english = !has_argument(arguments, "--lang=tr");
  const bool quiet = has_argument(arguments, "--quiet");
  const bool uninstall = has_argument(arguments, "--uninstall") ||
                         (executable_path && is_uninstaller_name(*executable_path));
  if (uninstall) {
    choice.mode = quiet ? Mode::QuietUninstall : Mode::ConfirmedUninstall;
    choice.root = uninstall_root(executable_path);
    return choice;
  }
  choice.root = root_option(arguments);
  if (quiet) {
    choice.mode = Mode::QuietInstall;
    return choice;
  }
  choice.mode = Mode::WindowInstall;
  choice.window.root_text = choice.root ? *choice.root : default_install_root();
  choice.window.english = choice.english;
  // Starting unasked needs a usable --root; with the default folder the window waits even if
  // --start is given.
  choice.window.start_at_once = choice.root.has_value() && has_argument(arguments, "--start");
  return choice;
}

}  // namespace kvn::installer
