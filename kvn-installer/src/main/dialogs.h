// The program's message boxes, captioned "Kestrune Installer". Quiet modes never call these.
#pragma once

#include <string>

namespace kvn::installer {

// OK/Cancel question; true only for OK.
bool ask_ok_cancel(const std::string& text);
// An error message with an OK button.
void show_error(const std::string& text);

}  // namespace kvn::installer
