// KST-Setup.exe: the setup program and, under the name KST-Uninstall.exe, the
// uninstaller.
#include "main/command_line.h"
#include "main/modes.h"
#include "platform/dll_search.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // First of all: as the uninstaller this program runs from the install root, beside whatever
  // was put there.
  kvn::harden_dll_search();
  using namespace kvn::installer;
  std::vector<std::string> arguments = process_arguments(argc, argv);
  std::optional<std::string> self;
  if (auto path = kvn::current_executable_path()) self = *path;
  return run_mode(select_mode(arguments, self));
}
