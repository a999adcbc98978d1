/*
 * Queues the window's GLFW events and replays them to Dear ImGui in the order they came. The
 * callbacks only append to the queue; feed() later takes events off it, once per frame, and
 * apply() carries each one out. Keys, characters, scrolling, focus and enter/leave go on to
 * ImGui's GLFW backend, while pointer and buttons are kept here as state that feed() writes into
 * ImGuiIO.
 */
#include "main/window_input.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <cfloat>

namespace kvn::installer {

WindowInput::WindowInput(GLFWwindow* window) : window_(window) {
  // The callbacks find this object through the user pointer, so it must stay at its address while
  // they can run, and nothing else may set that pointer.
  glfwSetWindowUserPointer(window, this);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
    of(w).push({.kind = Kind::Motion, .x = x, .y = y});
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
    of(w).push({.kind = Kind::Button, .code = button, .action = action, .mods = mods});
  });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    of(w).push(
        {.kind = Kind::Key, .code = key, .scancode = scancode, .action = action, .mods = mods});
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
    of(w).push({.kind = Kind::Char, .code = static_cast<int>(c)});
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
    of(w).push({.kind = Kind::Scroll, .x = x, .y = y});
  });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    of(w).push({.kind = Kind::Focus, .code = focused});
  });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    of(w).push({.kind = Kind::Enter, .code = entered});
  });
}

WindowInput& WindowInput::of(GLFWwindow* window) {
  return *static_cast<WindowInput*>(glfwGetWindowUserPointer(window));
}

// Motion, motion, press, release takes two calls: the first applies both motions and the press,
// the second the release.
void WindowInput::feed() {
  while (!events_.empty()) {
    const Event event = events_.front();
    events_.pop_front();
    apply(event);
    if (event.kind != Kind::Motion) break;
  }
  ImGuiIO& io = ImGui::GetIO();
  // ImGui reads -FLT_MAX as no mouse position.
  io.MousePos = pointer_
                    ? ImVec2(static_cast<float>((*pointer_)[0]), static_cast<float>((*pointer_)[1]))
                    : ImVec2(-FLT_MAX, -FLT_MAX);
  for (std::size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
}

// Queued positions were measured in the old window size: at a ratio of 1.5, x = 100 becomes 150.
// Scroll offsets share the x and y fields but are not positions, so they stay.
void WindowInput::rescale(double ratio) {
  for (Event& event : events_) {
    if (event.kind != Kind::Motion) continue;
    event.x *= ratio;
    event.y *= ratio;
  }
  if (pointer_) pointer_ = std::array<double, 2>{(*pointer_)[0] * ratio, (*pointer_)[1] * ratio};
}

void WindowInput::apply(const Event& event) {
  switch (event.kind) {
    case Kind::Motion:
      pointer_ = std::array<double, 2>{event.x, event.y};
      break;
    case Kind::Button:
      // The code indexes buttons_, so a button beyond its five entries is dropped.
      if (event.code < 0 || event.code >= static_cast<int>(buttons_.size())) break;
      // A press with no motion seen before it (the pointer rested there when the window
      // appeared) takes the pointer where it is.
      if (!pointer_) {
        double x = 0, y = 0;
        glfwGetCursorPos(window_, &x, &y);
        pointer_ = std::array<double, 2>{x, y};
      }
      buttons_[static_cast<std::size_t>(event.code)] = event.action == GLFW_PRESS;
      break;
    case Kind::Key:
      ImGui_ImplGlfw_KeyCallback(window_, event.code, event.scancode, event.action, event.mods);
      break;
    case Kind::Char:
      ImGui_ImplGlfw_CharCallback(window_, static_cast<unsigned int>(event.code));
      break;
    case Kind::Scroll:
      ImGui_ImplGlfw_ScrollCallback(window_, event.x, event.y);
      break;
    case Kind::Focus:
      ImGui_ImplGlfw_WindowFocusCallback(window_, event.code);
      break;
    case Kind::Enter:
      ImGui_ImplGlfw_CursorEnterCallback(window_, event.code);
      // Clearing the position makes a later press without motion ask GLFW for it again.
      if (event.code == 0) pointer_.reset();
      break;
  }
}

}  // namespace kvn::installer
