#include "launcher_start.h"

#include <string_view>

#include "process_launch.h"

namespace kvn::host {

bool start_launcher(const std::string& root) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = root.find_first_not_of(kBlanks);
  if (first == std::string::npos) return false;
  const std::string folder = root.substr(first, root.find_last_not_of(kBlanks) - first + 1);

  LaunchSpec spec;
  spec.program = folder;
  if (folder.back() != '/' && folder.back() != '\\') spec.program += '/';
  spec.program += "KestruneLauncher.exe";
  spec.working_directory = folder;
  spec.inherit_standard_handles = true;
  // The game gets the player's rights, whatever rights this program was restarted with.
  spec.as_invoking_user = true;
  // The launcher outlives this program; the handle is let go at once.
  return start_process(spec).has_value();
}

}  // namespace kvn::host
