#include "install/driver.h"
#include "install/uninstall.h"
#include "look/texts.h"
#include "main/dialogs.h"
#include "main/modes.h"
#include "main/window_entry.h"

namespace kvn::installer {
namespace {

int run_uninstall_mode(const ModeChoice& choice) {
  const std::string& root = *choice.root;
  if (choice.mode == Mode::QuietUninstall) return exit_code_of(run_uninstall(root));
  if (!ask_ok_cancel(std::string(text(Text::UninstallQuestion, choice.english)), choice.english))
    return 0;
  InstallResult result = run_uninstall(root);
  if (!result) return 0;
  show_error(std::string(text(Text::UninstallFailed, choice.english)), choice.english);
  return exit_code_of(result);
}

}  // namespace

int run_mode(const ModeChoice& choice) {
  switch (choice.mode) {
    case Mode::QuietInstall: {
      if (!choice.root) return 201;
      CancelFlag never{false};
      return exit_code_of(run_install(*choice.root, {}, never));
    }
    case Mode::QuietUninstall:
    case Mode::ConfirmedUninstall:
      return run_uninstall_mode(choice);
    case Mode::WindowInstall:
      return run_window(choice.window);
  }
  return 0;
}

}  // namespace kvn::installer
