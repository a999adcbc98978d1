// The four screens of the installer window, drawn from the application state each frame.
// Drawing only collects what the player did; the window applies it to the state after the
// frame, so that a dialog it opens never runs inside a half-drawn frame.
#pragma once

#include <optional>

#include "look/controls.h"
#include "look/window_model.h"
#include "main/fonts.h"
#include "main/textures.h"

namespace kvn::installer {

struct ScreenInput {
  std::optional<Button> clicked;
  std::optional<bool> language;  // true: English
  bool drag_started = false;     // pressed on the background, not on a control
};

// Coordinates are the logical points of the layout; `scale` places them on the window's pixels.
ScreenInput draw_screen(InstallerApp& app, const WindowTextures& textures, const LabelFonts& fonts,
                        const Scale& scale);

}  // namespace kvn::installer
