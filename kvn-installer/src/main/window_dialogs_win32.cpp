// The system's own message boxes and folder browser; they run their own message loops, so the
// installer window's frames are not needed here.
#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include "main/dialog_owner.h"
#include "main/dialogs.h"
#include "main/window_dialogs.h"
#include "platform/win32.h"

namespace kvn::installer {
namespace {

std::optional<std::string> browse_for_folder(const std::string& title) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::nullopt;
  std::optional<std::string> chosen;
  const auto wide_title = wide_from_utf8(title);
  BROWSEINFOW info{};
  info.hwndOwner = dialog_owner();
  info.lpszTitle = wide_title ? wide_title->c_str() : L"";
  info.ulFlags = BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS;
  if (PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info)) {
    wchar_t path[1024] = {};
    if (SHGetPathFromIDListW(item, path)) {
      if (auto text = utf8_from_wide(path)) chosen = std::move(*text);
    }
    CoTaskMemFree(item);
  }
  CoUninitialize();
  return chosen;
}

class SystemDialogs : public WindowDialogs {
 public:
  bool ask_ok_cancel(const std::string& text) override {
    return kvn::installer::ask_ok_cancel(text, true);
  }
  void show_error(const std::string& text) override { kvn::installer::show_error(text, true); }
  std::optional<std::string> pick_folder(const std::string& title, const std::string&) override {
    return browse_for_folder(title);
  }
};

}  // namespace

std::unique_ptr<WindowDialogs> make_window_dialogs(ModalFrames&, std::function<bool()>) {
  return std::make_unique<SystemDialogs>();
}

}  // namespace kvn::installer
