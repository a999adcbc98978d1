// Dialogs drawn inside the installer window: a dimmed screen, a box with the caption, the text
// (with an error mark for failures) and OK/Cancel buttons. Enter answers OK, Escape Cancel.
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstring>

#include "main/window_dialogs.h"

namespace kvn::installer {
namespace {

enum class Answer { None, Ok, Cancel };

const ImVec4 kBox(0.09f, 0.09f, 0.15f, 1.0f);
const ImVec4 kBorder(0.83f, 0.66f, 0.33f, 1.0f);
const ImVec4 kText(0.98f, 0.98f, 0.82f, 1.0f);
const ImVec4 kButton(0.35f, 0.13f, 0.03f, 1.0f);
const ImVec4 kButtonHover(0.50f, 0.20f, 0.05f, 1.0f);
constexpr float kBoxWidth = 380.0f;

// Sizes below are in points, times `s`, the window's display scale.
void error_mark(ImDrawList& draw, ImVec2 at, float s) {
  const ImVec2 centre(at.x + 12 * s, at.y + 12 * s);
  draw.AddCircleFilled(centre, 12 * s, IM_COL32(200, 40, 30, 255));
  draw.AddRectFilled(ImVec2(centre.x - 1.5f * s, centre.y - 7 * s),
                     ImVec2(centre.x + 1.5f * s, centre.y + 2 * s), IM_COL32(255, 255, 255, 255));
  draw.AddRectFilled(ImVec2(centre.x - 1.5f * s, centre.y + 4 * s),
                     ImVec2(centre.x + 1.5f * s, centre.y + 7 * s), IM_COL32(255, 255, 255, 255));
}

// One frame of a dialog box; `body` draws what sits between the text and the buttons.
Answer dialog_frame(float s, const std::string& text, bool error, bool with_cancel,
                    const std::function<void()>& body = {}) {
  const ImGuiViewport& view = *ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view.Pos.x + view.Size.x / 2, view.Pos.y + view.Size.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const float box_width = std::round(kBoxWidth * s);
  ImGui::SetNextWindowSize(ImVec2(box_width, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kBox);
  ImGui::PushStyleColor(ImGuiCol_Border, kBorder);
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::PushStyleColor(ImGuiCol_Button, kButton);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kButtonHover);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, kButtonHover);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.02f, 0.02f, 0.05f, 1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, std::round(s));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 12 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10 * s, 4 * s));
  Answer answer = Answer::None;
  ImGui::Begin("##kst-dialog", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::SetWindowFocus();
  ImGui::TextUnformatted("Kestrune Installer");
  ImGui::Separator();
  ImGui::Spacing();
  if (error) {
    error_mark(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), s);
    ImGui::Indent(34 * s);
  }
  ImGui::PushTextWrapPos(box_width - 14 * s);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  if (error) {
    ImGui::Unindent(34 * s);
    ImGui::Dummy(ImVec2(0, 8 * s));
  }
  if (body) body();
  ImGui::Spacing();
  const float button = std::round(72 * s);
  const float between = std::round(8 * s);
  const float buttons = with_cancel ? button * 2 + between : button;
  ImGui::SetCursorPosX(box_width - std::round(14 * s) - buttons);
  if (ImGui::Button("OK", ImVec2(button, 0))) answer = Answer::Ok;
  if (with_cancel) {
    ImGui::SameLine(0, between);
    if (ImGui::Button("Cancel", ImVec2(button, 0))) answer = Answer::Cancel;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter))) {
    answer = Answer::Ok;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    answer = with_cancel ? Answer::Cancel : Answer::Ok;
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(7);
  return answer;
}

// The screen behind the dialog takes no input and is dimmed.
void dim_screen() {
  const ImGuiViewport& view = *ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view.Pos);
  ImGui::SetNextWindowSize(view.Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.55f));
  ImGui::Begin("##kst-dim", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::End();
  ImGui::PopStyleColor();
}

class InWindowDialogs : public WindowDialogs {
 public:
  explicit InWindowDialogs(ModalFrames& frames) : frames_(frames) {}

  bool ask_ok_cancel(const std::string& text) override {
    Answer answer = Answer::None;
    frames_.run([&] {
      dim_screen();
      answer = dialog_frame(frames_.scale(), text, false, true);
      return answer != Answer::None;
    });
    return answer == Answer::Ok;
  }

  void show_error(const std::string& text) override {
    frames_.run([&] {
      dim_screen();
      return dialog_frame(frames_.scale(), text, true, false) != Answer::None;
    });
  }

  // A folder typed in: the box starts at `start` and OK takes what it holds.
  std::optional<std::string> pick_folder(const std::string& title,
                                         const std::string& start) override {
    std::array<char, 1024> path{};
    std::strncpy(path.data(), start.c_str(), path.size() - 1);
    bool first = true;
    Answer answer = Answer::None;
    frames_.run([&] {
      dim_screen();
      answer = dialog_frame(frames_.scale(), title, false, true, [&] {
        ImGui::Spacing();
        if (first) ImGui::SetKeyboardFocusHere();
        first = false;
        ImGui::SetNextItemWidth(std::round((kBoxWidth - 28) * frames_.scale()));
        ImGui::InputText("##folder", path.data(), path.size());
      });
      return answer != Answer::None;
    });
    if (answer != Answer::Ok || path[0] == '\0') return std::nullopt;
    return std::string(path.data());
  }

 private:
  ModalFrames& frames_;
};

}  // namespace

std::unique_ptr<WindowDialogs> make_window_dialogs(ModalFrames& frames) {
  return std::make_unique<InWindowDialogs>(frames);
}

}  // namespace kvn::installer
