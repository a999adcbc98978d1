#include "look/failure.h"

#include "look/texts.h"

namespace kvn::installer {

FailureAnswer failure_answer(std::string_view code, std::string_view current_item, bool english) {
  const auto answer = [english](Text key, FailureFollowUp follow_up) {
    return FailureAnswer{std::string(text(key, english)), follow_up};
  };
  if (code == "I201" || code == "I202") {
    return answer(Text::InvalidFolder, FailureFollowUp::ChooseFolder);
  }
  if (code == "I204") return answer(Text::FolderNotEmpty, FailureFollowUp::ChooseFolder);
  if (code == "I205") return answer(Text::ElevationQuestion, FailureFollowUp::AskElevatedRestart);
  if (code == "I217") return answer(Text::LauncherNotStarted, FailureFollowUp::CloseWindow);
  if (code == "I222" || code == "I228") {
    return answer(Text::ProductRunning, FailureFollowUp::CloseWindow);
  }
  if (code == "I226") return answer(Text::NoConnection, FailureFollowUp::CloseWindow);
  if (code == "I227") return answer(Text::NoDiskSpace, FailureFollowUp::CloseWindow);
  if (code == "I229") {
    return {corrupt_item_text(current_item.empty() ? "Kestrune" : current_item, english),
            FailureFollowUp::CloseWindow};
  }
  return answer(Text::InstallFailed, FailureFollowUp::CloseWindow);
}

}  // namespace kvn::installer
