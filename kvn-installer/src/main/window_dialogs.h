// The window's own dialogs: the stop and elevated-restart questions, failure messages and the
// folder picker, all captioned "Kestrune Installer". Windows shows MessageBoxW and
// SHBrowseForFolderW; elsewhere, where no such boxes exist, they are drawn as modal dialogs
// inside the installer window itself, so they work wherever the window does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kvn::installer {

// Runs frames of the window (its screen drawn underneath, taking no input) with `draw` drawn on
// top, until `draw` returns true. A close request of the window ends it as well; then it
// returns false.
class ModalFrames {
 public:
  virtual ~ModalFrames() = default;
  virtual bool run(const std::function<bool()>& draw) = 0;
  // Pixels per logical point: the display scale the window is drawn at, which `draw` follows.
  virtual float scale() const = 0;
};

class WindowDialogs {
 public:
  virtual ~WindowDialogs() = default;
  // True only for OK.
  virtual bool ask_ok_cancel(const std::string& text) = 0;
  virtual void show_error(const std::string& text) = 0;
  // The chosen folder; nothing when cancelled or when it has no file-system path. `start` is a
  // folder to begin at, where the picker offers one.
  virtual std::optional<std::string> pick_folder(const std::string& title,
                                                 const std::string& start) = 0;
};

// `english` tells the language the player has chosen at the moment of each dialog; it labels the
// buttons the program draws itself.
std::unique_ptr<WindowDialogs> make_window_dialogs(
    ModalFrames& frames, std::function<bool()> english = [] { return true; });

#ifndef _WIN32
// A dialog in a small window of its own, for a program that has no installer window and no
// terminal (the uninstaller started from the desktop): `text` with OK and, with `with_cancel`,
// Cancel; without it an error mark. True for OK (also Enter), false for Cancel (also Escape and
// a close request); nothing when no window can be made.
std::optional<bool> ask_in_own_window(const std::string& text, bool english, bool with_cancel);
#endif

}  // namespace kvn::installer
