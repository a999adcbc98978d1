/*
 * Draws one borderless ImGui window each frame and hands back what the player did in that frame.
 * draw_screen reads the screen state once and uses it to choose the background and the controls;
 * the installing and done states share install_progress. Clicks go through note into one
 * ScreenInput, and no click is applied here. The app is still passed non-const, because
 * status_line and current_slide refresh what they cache. Positions are points of a 500 by 450
 * layout, which Scale turns into pixels.
 */
#include "look/screens.h"

#include <cmath>

#include "look/controls.h"

namespace kvn::installer {
namespace {

const ImVec2 kWindowSize(500, 450);
const ImVec2 kLineSize(372, 17);

// An unclicked button leaves the input untouched, so calls can follow one another for all buttons
// of a screen. Were two clicked in one frame, the later call would win.
void note(ScreenInput& input, bool clicked, Button button) {
  if (clicked) input.clicked = button;
}

// Sizes and widths in points; the text is laid out with the font baked for the pixels.
void status_line(InstallerApp& app, const LabelFonts& fonts, const Scale& scale) {
  const std::string& text = app.status_line();
  // Measures in pixels and divides by the factor, because status_font_size compares with a limit
  // in points: at a factor of 1.5, 600 pixels count as 400 points.
  const auto extent_at = [&](float size) {
    const ImVec2 pixels = fonts.at(size)->CalcTextSizeA(scale.of(size), 1e9f, 0.0f, text.c_str());
    return ImVec2(pixels.x / scale.factor, pixels.y / scale.factor);
  };
  const float size = status_font_size([&](float at) { return extent_at(at).x; });
  const ImVec2 extent = extent_at(size);
  // Centres the text on x = 250.5 and inside a row 17 points high from y = 384, so a reduced font
  // stays in the middle: a text 400 wide and 13 high starts at 50.5, 386 before snapping.
  const ImVec2 at = scale.snap(ImVec2(250.5f - extent.x / 2, 384.0f + (17.0f - extent.y) / 2));
  ImGui::GetWindowDrawList()->AddText(fonts.at(size), scale.of(size), at, kLineColour,
                                      text.c_str());
}

void install_progress(InstallerApp& app, const WindowTextures& t, const LabelFonts& fonts,
                      const Scale& scale, ScreenInput& input) {
  const bool done = app.screen() == ScreenState::Done;
  if (!done) {
    // The index comes from slide_index and lies in 0..9, so the slides array needs kSlideCount
    // entries.
    if (std::optional<int> slide = app.current_slide()) {
      draw_texture(scale, t.slides[static_cast<std::size_t>(*slide)], ImVec2(0, 0),
                   ImVec2(500, 317));
    }
  }
  text_line(fonts, scale, ImVec2(99, 332), kLineSize, app.folder_text());
  const int width = app.bar_width();
  // At 45 percent the width is 189, and the right texture coordinate becomes 189 / 421, the same
  // share of the picture. A width of 0 draws nothing.
  if (width > 0) {
    // Cropped, not stretched: the bar's picture is revealed from the left.
    draw_texture(scale, t.bar, ImVec2(40, 365), ImVec2(static_cast<float>(width), 18),
                 ImVec2(static_cast<float>(width) / kBarWidth, 1));
  }
  if (!done) status_line(app, fonts, scale);
  text_line(fonts, scale, ImVec2(99, 402), ImVec2(300, 17), app.detail_line());
  if (done) {
    draw_texture(scale, t.banner, ImVec2(55, 199), ImVec2(389, 59));
    note(input, image_button(scale, "##ok", ImVec2(373, 212), t.button(ButtonArt::Ok)), Button::Ok);
  }
  note(input, image_button(scale, "##cancel", ImVec2(413, 390), t.button(ButtonArt::Cancel), !done),
       Button::Cancel);
}

}  // namespace

ScreenInput draw_screen(InstallerApp& app, const WindowTextures& t, const LabelFonts& fonts,
                        const Scale& scale) {
  ScreenInput input;
  const ImGuiViewport& view = *ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view.Pos);
  ImGui::SetNextWindowSize(scale.snap(kWindowSize));
  // Both styles must be pushed before Begin to affect this window; without padding and border, the
  // layout's origin is the window's corner.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##installer", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  const ScreenState screen = app.screen();
  draw_texture(scale,
               t.backgrounds[screen == ScreenState::Welcome        ? 0
                             : screen == ScreenState::ChooseFolder ? 1
                                                                   : 2],
               ImVec2(0, 0), kWindowSize);
  switch (screen) {
    case ScreenState::Welcome:
      note(input, image_button(scale, "##install", ImVec2(345, 390), t.button(ButtonArt::Install)),
           Button::Install);
      note(input, image_button(scale, "##cancel", ImVec2(413, 390), t.button(ButtonArt::Cancel)),
           Button::Cancel);
      break;
    case ScreenState::ChooseFolder:
      text_line(fonts, scale, ImVec2(34, 360), kLineSize, app.folder_text());
      note(input, image_button(scale, "##search", ImVec2(413, 349), t.button(ButtonArt::Search)),
           Button::Search);
      note(input, image_button(scale, "##start", ImVec2(345, 390), t.button(ButtonArt::Start)),
           Button::Start);
      note(input, image_button(scale, "##cancel", ImVec2(413, 390), t.button(ButtonArt::Cancel)),
           Button::Cancel);
      break;
    case ScreenState::Installing:
    case ScreenState::Done:
      install_progress(app, t, fonts, scale, input);
      break;
  }
  input.language = language_toggle(fonts, scale, app.english());
  // Asked after the controls are submitted, so that they count as hovered items, and before End,
  // while this window is still the current one.
  input.drag_started = ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                       !ImGui::IsAnyItemHovered();
  ImGui::End();
  // The count must match the two pushes above, or the style stack is left unbalanced.
  ImGui::PopStyleVar(2);
  return input;
}

}  // namespace kvn::installer
