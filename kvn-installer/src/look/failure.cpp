/*
 * Turns a failure code into one message and one follow-up by testing the known codes in turn; the
 * first match returns and the last line takes whatever is left. The two folder codes come first,
 * because `unsafe` can give them a more exact text than the general one. A reason that does not
 * belong to the code falls through to the invalid-folder answer. Nothing is stored, so the result
 * depends on the arguments alone.
 */
#include "look/failure.h"

#include "install/install_result.h"
#include "look/texts.h"

namespace kvn::installer {

FailureAnswer failure_answer(std::string_view code, std::string_view current_item, bool english,
                             const UnsafeFolder& unsafe) {
  const auto answer = [english](Text key, FailureFollowUp follow_up) {
    return FailureAnswer{std::string(text(key, english)), follow_up};
  };
  const auto is = [code](InstallCode known) { return code == known.text(); };
  if (is(codes::kRootNotAFolder)) {
    switch (unsafe.reason) {
      case UnsafeReason::None:
      case UnsafeReason::PathTooLong:
      case UnsafeReason::FileTooLarge:
        break;
      case UnsafeReason::AnotherAccountsFolder:
        return {foreign_folder_text(unsafe.folder, english), FailureFollowUp::ChooseFolder};
      // Another folder would change nothing: the run itself is the wrong account's.
      case UnsafeReason::AnotherAccountsState:
        return {foreign_state_text(unsafe.folder, english), FailureFollowUp::CloseWindow};
    }
  }
  if (is(codes::kRootRefused)) {
    if (unsafe.reason == UnsafeReason::PathTooLong) {
      return {path_too_long_text(unsafe.limit, english), FailureFollowUp::ChooseFolder};
    }
    // For this reason `unsafe.folder` is used as the file system's name, which the text puts in
    // brackets, and `unsafe.limit` as the largest file in bytes.
    if (unsafe.reason == UnsafeReason::FileTooLarge) {
      return {file_too_large_text(unsafe.folder, unsafe.limit, english),
              FailureFollowUp::ChooseFolder};
    }
  }
  // Must stay below the two blocks above: placed first, it would answer for both codes and hide
  // their exact texts.
  if (is(codes::kRootRefused) || is(codes::kRootNotAFolder)) {
    return answer(Text::InvalidFolder, FailureFollowUp::ChooseFolder);
  }
  if (is(codes::kRootNotEmpty)) return answer(Text::FolderNotEmpty, FailureFollowUp::ChooseFolder);
  if (is(codes::kAccessDenied)) {
    return answer(Text::ElevationQuestion, FailureFollowUp::AskElevatedRestart);
  }
  if (is(codes::kLauncherNotStarted)) {
    return answer(Text::LauncherNotStarted, FailureFollowUp::CloseWindow);
  }
  if (is(codes::kProductRunning) || is(codes::kInstallationBusy)) {
    return answer(Text::ProductRunning, FailureFollowUp::CloseWindow);
  }
  if (is(codes::kNetworkFailed)) return answer(Text::NoConnection, FailureFollowUp::CloseWindow);
  if (is(codes::kNoDiskSpace)) return answer(Text::NoDiskSpace, FailureFollowUp::CloseWindow);
  if (is(codes::kReleaseRejected)) {
    return {corrupt_item_text(current_item.empty() ? "Kestrune" : current_item, english),
            FailureFollowUp::CloseWindow};
  }
  return answer(Text::InstallFailed, FailureFollowUp::CloseWindow);
}

}  // namespace kvn::installer
