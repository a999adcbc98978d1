// KST-Setup.exe: the setup program and, under the name KST-Uninstall.exe, the
// uninstaller.
#include "main/command_line.h"
#include "main/modes.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace kvn::installer;
  std::vector<std::string> arguments = process_arguments(argc, argv);
  std::optional<std::string> self;
  if (auto path = kvn::current_executable_path()) self = *path;
  return run_mode(select_mode(arguments, self));
}
