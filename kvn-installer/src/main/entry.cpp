/*
 * Carries out a chosen mode and turns its outcome into the exit code. Quiet modes go straight to
 * the install or uninstall routine; the confirmed uninstall wraps the same routine in a question
 * and an error box.
 */
#include "install/driver.h"
#include "install/uninstall.h"
#include "look/texts.h"
#include "main/dialogs.h"
#include "main/modes.h"
#include "main/window_entry.h"

namespace kvn::installer {
namespace {

int run_uninstall_mode(const ModeChoice& choice) {
  // Unchecked dereference: select_mode sets root for both uninstall modes.
  const std::string& root = *choice.root;
  if (choice.mode == Mode::QuietUninstall) return run_uninstall(root).exit_code();
  if (!ask_ok_cancel(std::string(text(Text::UninstallQuestion, choice.english)), choice.english))
    return 0;
  InstallResult result = run_uninstall(root);
  if (result.ok()) return 0;
  show_error(std::string(text(Text::UninstallFailed, choice.english)), choice.english);
  return result.exit_code();
}

}  // namespace

int run_mode(const ModeChoice& choice) {
  switch (choice.mode) {
    case Mode::QuietInstall: {
      // A quiet install has no default folder to fall back on.
      if (!choice.root) return codes::kRootRefused.exit_code();
      CancelFlag never{false};
      return run_install(*choice.root, {}, never).exit_code();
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
