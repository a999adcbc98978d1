// What the window says and does for a failure code of the install driver, of Start's folder
// check or of the launcher start. Every code has an answer: one the window does not know gets the
// general message and closes the window, so nothing here can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "install/install_result.h"

namespace kvn::installer {

enum class FailureFollowUp : std::uint8_t {
  ChooseFolder,        // error box, then the choose-folder screen
  AskElevatedRestart,  // OK/Cancel question; OK tries the elevated restart
  CloseWindow,         // error box, then the window closes
};

struct FailureAnswer {
  std::string message;
  FailureFollowUp follow_up;
};

// Codes match as whole four-character texts only: "I2011" or "" is an unknown code.
// `current_item` is the item of the last progress report, named by the damaged-item message
// ("I229"); without one (empty) that message names the product. `unsafe` names the folder an
// unsafe-path failure ("I202") refused for another account, and why.
FailureAnswer failure_answer(std::string_view code, std::string_view current_item, bool english,
                             const UnsafeFolder& unsafe = {});

}  // namespace kvn::installer
