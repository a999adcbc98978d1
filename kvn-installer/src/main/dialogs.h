// The program's message boxes, captioned "Kestrune Installer". Quiet modes never call these.
#pragma once

#include <string>

namespace kvn::installer {

// OK/Cancel question; true only for OK. `english` is the language of what the program draws or
// writes itself around the text (POSIX: the buttons, the terminal's choice); Windows draws its
// message boxes in the system's language.
bool ask_ok_cancel(const std::string& text, bool english);
// An error message with an OK button.
void show_error(const std::string& text, bool english);

}  // namespace kvn::installer
