/*
 * Draws the controls and reads their clicks in one call per frame, keeping no state between
 * frames. Each control snaps its edges to pixels, places an invisible ImGui button where it needs
 * input, and paints through the window's draw list. The language toggle instead measures its text
 * and works leftwards from a fixed right end.
 */
#include "look/controls.h"

#include <cstdint>

namespace kvn::installer {
namespace {

ImTextureID texture_id(const Texture& texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.id));
}

// The toggle's brown: the current language at full strength, the rest at alpha 110.
const ImU32 kToggleOn = IM_COL32(90, 33, 8, 255);
const ImU32 kToggleOff = IM_COL32(90, 33, 8, 110);

ImVec2 far_corner(ImVec2 at, ImVec2 size) {
  return ImVec2(at.x + size.x, at.y + size.y);
}

}  // namespace

void draw_texture(const Scale& scale, const Texture& texture, ImVec2 at, ImVec2 size,
                  ImVec2 uv_max) {
  ImGui::GetWindowDrawList()->AddImage(texture_id(texture), scale.snap(at),
                                       scale.snap(far_corner(at, size)), ImVec2(0, 0), uv_max);
}

bool image_button(const Scale& scale, const char* id, ImVec2 at, const ButtonTextures& art,
                  bool enabled) {
  const ImVec2 size(static_cast<float>(art.normal.width), static_cast<float>(art.normal.height));
  // The pixel size comes from the two snapped corners, not from scaling the size: at factor 1.5 a
  // 61-point width is 91 pixels from x = 1 (2 to 93) but 92 from x = 10 (15 to 107).
  const ImVec2 from = scale.snap(at), to = scale.snap(far_corner(at, size));
  ImGui::SetCursorScreenPos(from);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(to.x - from.x, to.y - from.y));
  // An item stays active while the button is down even if the pointer leaves it, so hovering is
  // tested too and the normal image returns outside.
  const bool held = enabled && ImGui::IsItemActive() && ImGui::IsItemHovered();
  draw_texture(scale, held ? art.press : art.normal, at, size);
  return enabled && clicked;
}

void text_line(const LabelFonts& fonts, const Scale& scale, ImVec2 at, ImVec2 size,
               std::string_view text) {
  ImFont* font = fonts.at(13.0f);
  const ImVec2 from = scale.snap(at), to = scale.snap(far_corner(at, size));
  const ImVec4 clip(from.x, from.y, to.x, to.y);
  // The end pointer is passed because a string_view need not end in a zero; wrap width 0 turns
  // wrapping off.
  ImGui::GetWindowDrawList()->AddText(font, scale.of(13.0f), scale.snap(ImVec2(at.x + 2, at.y + 1)),
                                      kLineColour, text.data(), text.data() + text.size(), 0.0f,
                                      &clip);
}

std::optional<bool> language_toggle(const LabelFonts& fonts, const Scale& scale, bool english) {
  ImFont* font = fonts.at(10.0f);
  const float size = scale.of(10.0f);
  // Laid out in pixels from the right end: the text's own widths are pixels already.
  const auto extent = [&](const char* text) { return font->CalcTextSizeA(size, 1e9f, 0.0f, text); };
  const float top = scale.snap(321.0f);
  const float gap = scale.snap(3.0f);
  const float grow = scale.snap(2.0f);
  // At factor 1.5 the right end is 722 (721.5 rounded), the gap 5 and the growth 3 pixels; each x
  // is the previous one less the gap and the text's own width.
  const float tr_x = scale.snap(481.0f) - extent("TR").x;
  const float bar_x = tr_x - gap - extent("|").x;
  const float en_x = bar_x - gap - extent("EN").x;
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  // Stays empty in a frame without a click; a click on the language already shown is returned as
  // well.
  std::optional<bool> chosen;
  const auto label = [&](const char* id, const char* text, float x, bool is_english) {
    const ImVec2 box = extent(text);
    ImGui::SetCursorScreenPos(ImVec2(x - grow, top - grow));
    if (ImGui::InvisibleButton(id, ImVec2(box.x + 2 * grow, box.y + 2 * grow))) {
      chosen = is_english;
    }
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    draw.AddText(font, size, ImVec2(x, top), english == is_english ? kToggleOn : kToggleOff, text);
  };
  label("##en", "EN", en_x, true);
  draw.AddText(font, size, ImVec2(bar_x, top), kToggleOff, "|");
  label("##tr", "TR", tr_x, false);
  return chosen;
}

}  // namespace kvn::installer
