// The window's controls, drawn with Dear ImGui inside the installer's one full-window panel:
// image buttons, single text lines and the TR/EN language toggle. Positions and sizes are given
// in the window's logical points; `Scale` turns them into the pixels of the monitor the window
// is on.
#pragma once

#include <imgui.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "main/fonts.h"
#include "main/textures.h"

namespace kvn::installer {

inline constexpr ImU32 kLineColour = IM_COL32(250, 250, 210, 255);

// Logical points to pixels: the content scale of the window's monitor (1.5 at 150 %).
struct Scale {
  float factor = 1.0f;

  float of(float points) const { return points * factor; }
  // A point of the logical grid on the pixel grid. Every edge is rounded on its own, so that
  // rectangles that touch in points touch in pixels.
  float snap(float points) const { return std::round(points * factor); }
  ImVec2 snap(ImVec2 points) const { return ImVec2(snap(points.x), snap(points.y)); }
};

// `texture` over the rectangle at `at` of `size` (points).
void draw_texture(const Scale& scale, const Texture& texture, ImVec2 at, ImVec2 size,
                  ImVec2 uv_max = ImVec2(1, 1));

// A button of its image's size in points (61 x 35) at `at`: the pressed image while the pointer
// is held down on it, else the normal one. True once per completed click; a disabled button only
// senses hovering.
bool image_button(const Scale& scale, const char* id, ImVec2 at, const ButtonTextures& art,
                  bool enabled = true);

// One line of label text at size 13 in the rectangle at `at` of `size`: 2 points in and 1 down
// from its corner, clipped to it, never wrapped.
void text_line(const LabelFonts& fonts, const Scale& scale, ImVec2 at, ImVec2 size,
               std::string_view text);

// "EN | TR" at size 10, its right end at x = 481 and its top at y = 321. Returns the language
// clicked (true: English).
std::optional<bool> language_toggle(const LabelFonts& fonts, const Scale& scale, bool english);

}  // namespace kvn::installer
