#include <iostream>

#include "install/driver.h"
#include "install/uninstall.h"
#include "look/failure.h"
#include "look/texts.h"
#include "main/dialogs.h"
#include "main/modes.h"
#include "main/window_entry.h"

namespace kvn::installer {
namespace {

int run_uninstall_mode(const ModeChoice& choice) {
  const std::string& root = *choice.root;
  if (choice.mode == Mode::QuietUninstall) {
    const InstallResult result = run_uninstall(root);
    // The files a partial removal left are named: the code alone would not say what to close.
    if (!result.files_in_use().empty()) {
      std::cerr << files_in_use_message(result.files_in_use(), choice.english) << '\n';
    }
    return result.exit_code();
  }
  if (!ask_ok_cancel(std::string(text(Text::UninstallQuestion, choice.english)), choice.english))
    return 0;
  InstallResult result =
      run_uninstall(root, FileSystem::native(), files_in_use_text(choice.english));
  if (result.ok()) return 0;
  show_error(result.files_in_use().empty()
                 ? std::string(text(Text::UninstallFailed, choice.english))
                 : files_in_use_message(result.files_in_use(), choice.english),
             choice.english);
  return result.exit_code();
}

}  // namespace

int run_mode(const ModeChoice& choice) {
  switch (choice.mode) {
    case Mode::QuietInstall: {
      if (!choice.root) return codes::kRootRefused.exit_code();
      CancelFlag never{false};
      const InstallResult result = run_install(*choice.root, {}, never);
      // A folder refused for another account is named: the code alone would not say which
      // folder to change or why a run with sudo is refused.
      if (result.unsafe_folder().reason != UnsafeReason::None) {
        std::cerr
            << failure_answer(result.code(), "", choice.english, result.unsafe_folder()).message
            << '\n';
      }
      return result.exit_code();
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
