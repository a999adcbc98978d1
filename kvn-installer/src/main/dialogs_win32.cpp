#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "look/texts.h"
#include "main/dialog_owner.h"
#include "main/dialogs.h"
#include "platform/win32.h"

namespace kvn::installer {
namespace {

int message_box(const std::string& text, UINT type) {
  auto wide_text = wide_from_utf8(text);
  auto caption = wide_from_utf8(std::string(installer::text(Text::WindowTitle, true)));
  if (!wide_text || !caption) return 0;
  return MessageBoxW(dialog_owner(), wide_text->c_str(), caption->c_str(), type | MB_SETFOREGROUND);
}

}  // namespace

bool ask_ok_cancel(const std::string& text, bool) {
  return message_box(text, MB_OKCANCEL) == IDOK;
}

void show_error(const std::string& text, bool) {
  message_box(text, MB_ICONERROR);
}

}  // namespace kvn::installer
