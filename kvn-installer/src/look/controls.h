// The window's controls, drawn with Dear ImGui inside the installer's one full-window panel:
// image buttons, single text lines and the TR/EN language toggle.
#pragma once

#include <imgui.h>

#include <optional>
#include <string_view>

#include "main/fonts.h"
#include "main/textures.h"

namespace kvn::installer {

inline constexpr ImU32 kLineColour = IM_COL32(250, 250, 210, 255);

void draw_texture(const Texture& texture, ImVec2 at, ImVec2 size, ImVec2 uv_max = ImVec2(1, 1));

// A 61 x 35 button at `at`: the pressed image while the pointer is held down on it, else the
// normal one. True once per completed click; a disabled button only senses hovering.
bool image_button(const char* id, ImVec2 at, const ButtonTextures& art, bool enabled = true);

// One line of label text at size 13 in the rectangle at `at` of `size`: 2 points in and 1 down
// from its corner, clipped to it, never wrapped.
void text_line(const LabelFonts& fonts, ImVec2 at, ImVec2 size, std::string_view text);

// "EN | TR" at size 10, its right end at x = 481 and its top at y = 321. Returns the language
// clicked (true: English).
std::optional<bool> language_toggle(const LabelFonts& fonts, bool english);

}  // namespace kvn::installer
