// Dialogs drawn inside the installer window: a dimmed screen, a box with the caption, the text
// (with an error mark for failures) and OK/Cancel buttons in the player's language. Enter answers
// OK, Escape Cancel. The same box, alone in a small window, is the uninstaller's dialog when it
// has neither an installer window nor a terminal.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "look/texts.h"
#include "main/fonts.h"
#include "main/present_frame.h"
#include "main/window_dialogs.h"

namespace kvn::installer {
namespace {

enum class Answer { None, Ok, Cancel };

std::string text_of(Text key, bool english) {
  return std::string(text(key, english));
}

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

// One frame of a dialog box; `body` draws what sits between the text and the buttons. `size`
// receives the box's size.
Answer dialog_frame(float s, const std::string& text, bool error, bool with_cancel, bool english,
                    const std::function<void()>& body = {}, ImVec2* size = nullptr) {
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
  ImGui::TextUnformatted(text_of(Text::WindowTitle, english).c_str());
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
  // The IDs stay the same in both languages.
  if (ImGui::Button((text_of(Text::Ok, english) + "###ok").c_str(), ImVec2(button, 0)))
    answer = Answer::Ok;
  if (with_cancel) {
    ImGui::SameLine(0, between);
    if (ImGui::Button((text_of(Text::Cancel, english) + "###cancel").c_str(), ImVec2(button, 0)))
      answer = Answer::Cancel;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter))) {
    answer = Answer::Ok;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    answer = with_cancel ? Answer::Cancel : Answer::Ok;
  }
  if (size != nullptr) *size = ImGui::GetWindowSize();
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
  InWindowDialogs(ModalFrames& frames, std::function<bool()> english)
      : frames_(frames), english_(std::move(english)) {}

  bool ask_ok_cancel(const std::string& text) override {
    Answer answer = Answer::None;
    frames_.run([&] {
      dim_screen();
      answer = dialog_frame(frames_.scale(), text, false, true, english_());
      return answer != Answer::None;
    });
    return answer == Answer::Ok;
  }

  void show_error(const std::string& text) override {
    frames_.run([&] {
      dim_screen();
      return dialog_frame(frames_.scale(), text, true, false, english_()) != Answer::None;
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
      answer = dialog_frame(frames_.scale(), title, false, true, english_(), [&] {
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
  std::function<bool()> english_;
};

// The small window's input: GLFW hands every event to these before the toolkit's own handlers,
// which it chains to them.
int& input_events(GLFWwindow* window) {
  return *static_cast<int*>(glfwGetWindowUserPointer(window));
}

void count_input(GLFWwindow* window) {
  ++input_events(window);
}

}  // namespace

std::unique_ptr<WindowDialogs> make_window_dialogs(ModalFrames& frames,
                                                   std::function<bool()> english) {
  return std::make_unique<InWindowDialogs>(frames, std::move(english));
}

std::optional<bool> ask_in_own_window(const std::string& text, bool english, bool with_cancel) {
  if (glfwInit() != GLFW_TRUE) return std::nullopt;
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  const std::string title = text_of(Text::WindowTitle, english);
  GLFWwindow* window =
      glfwCreateWindow(static_cast<int>(kBoxWidth), 200, title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return std::nullopt;
  }
  int events = 0;
  glfwSetWindowUserPointer(window, &events);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { count_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { count_input(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { count_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { count_input(w); });
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  LabelFonts fonts;
  fonts.load(*io.Fonts);
  io.FontDefault = fonts.at(13.0f);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  std::optional<bool> result;
  if (ImGui_ImplOpenGL3_Init("#version 130")) {
    ImVec2 size(kBoxWidth, 0);
    const auto frame = [&] {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      const Answer answer = dialog_frame(1.0f, text, !with_cancel, with_cancel, english, {}, &size);
      present_frame(window);
      return answer;
    };
    // The box sizes itself to the text over its first frames; the window takes its size and is
    // shown in the middle of the screen only then.
    for (int i = 0; i < 3; ++i) (void)frame();
    const int width = static_cast<int>(std::ceil(size.x));
    const int height = static_cast<int>(std::ceil(size.y));
    glfwSetWindowSize(window, width, height);
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
      if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
        int x = 0, y = 0;
        glfwGetMonitorPos(monitor, &x, &y);
        glfwSetWindowPos(window, x + (mode->width - width) / 2, y + (mode->height - height) / 2);
      }
    }
    glfwShowWindow(window);
    // A tap (pointer arriving, press and release at once) reaches the toolkit as one press that
    // it sees in one frame and a release it sees in the next; frames therefore run on without
    // waiting until two have passed without new input, and only then does the loop sleep.
    int calm = -3;  // the first frames after showing are drawn whatever happens
    while (!result) {
      const int seen = events;
      const Answer answer = frame();
      if (answer != Answer::None) {
        result = answer == Answer::Ok;
        break;
      }
      if (glfwWindowShouldClose(window)) {
        result = false;
        break;
      }
      glfwPollEvents();
      if (events != seen) {
        calm = 0;
      } else if (++calm >= 2) {
        glfwWaitEvents();
        calm = 0;
      }
    }
    ImGui_ImplOpenGL3_Shutdown();
  }
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return result;
}

}  // namespace kvn::installer
