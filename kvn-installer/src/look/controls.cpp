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

}  // namespace

void draw_texture(const Texture& texture, ImVec2 at, ImVec2 size, ImVec2 uv_max) {
  ImGui::GetWindowDrawList()->AddImage(texture_id(texture), at,
                                       ImVec2(at.x + size.x, at.y + size.y), ImVec2(0, 0), uv_max);
}

bool image_button(const char* id, ImVec2 at, const ButtonTextures& art, bool enabled) {
  const ImVec2 size(static_cast<float>(art.normal.width), static_cast<float>(art.normal.height));
  ImGui::SetCursorScreenPos(at);
  const bool clicked = ImGui::InvisibleButton(id, size);
  const bool held = enabled && ImGui::IsItemActive() && ImGui::IsItemHovered();
  draw_texture(held ? art.press : art.normal, at, size);
  return enabled && clicked;
}

void text_line(const LabelFonts& fonts, ImVec2 at, ImVec2 size, std::string_view text) {
  ImFont* font = fonts.at(13.0f);
  const ImVec4 clip(at.x, at.y, at.x + size.x, at.y + size.y);
  ImGui::GetWindowDrawList()->AddText(font, 13.0f, ImVec2(at.x + 2, at.y + 1), kLineColour,
                                      text.data(), text.data() + text.size(), 0.0f, &clip);
}

std::optional<bool> language_toggle(const LabelFonts& fonts, bool english) {
  ImFont* font = fonts.at(10.0f);
  const auto width = [font](const char* text) {
    return font->CalcTextSizeA(10.0f, 1e9f, 0.0f, text).x;
  };
  constexpr float kTop = 321.0f;
  const float tr_x = 481.0f - width("TR");
  const float bar_x = tr_x - 3.0f - width("|");
  const float en_x = bar_x - 3.0f - width("EN");
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  std::optional<bool> chosen;
  const auto label = [&](const char* id, const char* text, float x, bool is_english) {
    const ImVec2 size = font->CalcTextSizeA(10.0f, 1e9f, 0.0f, text);
    ImGui::SetCursorScreenPos(ImVec2(x - 2, kTop - 2));
    if (ImGui::InvisibleButton(id, ImVec2(size.x + 4, size.y + 4))) chosen = is_english;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    draw.AddText(font, 10.0f, ImVec2(x, kTop), english == is_english ? kToggleOn : kToggleOff,
                 text);
  };
  label("##en", "EN", en_x, true);
  draw.AddText(font, 10.0f, ImVec2(bar_x, kTop), kToggleOff, "|");
  label("##tr", "TR", tr_x, false);
  return chosen;
}

}  // namespace kvn::installer
