// The window's input, held in a queue of its own and handed to Dear ImGui one step per frame.
// ImGui reads the mouse and the keys as states, once per frame: a press and its release that
// the window system delivers together (a tap on a touch screen, a pen, a remote-desktop click)
// would reach it as one frame that sees the button down and no frame that sees it come up, and
// the click would wait for the next input that wakes the window. Here every press, release,
// key, character, scroll, focus and enter/leave event gets a frame of its own; pointer motion
// between them is folded into the step that follows it.
#pragma once

#include <array>
#include <deque>
#include <optional>

struct GLFWwindow;

namespace kvn::installer {

class WindowInput {
 public:
  // Installs the window's input callbacks; ImGui's GLFW backend is then set up without its own.
  explicit WindowInput(GLFWwindow* window);
  WindowInput(const WindowInput&) = delete;
  WindowInput& operator=(const WindowInput&) = delete;

  // Events that have not reached ImGui yet: the window must not sleep while there are any.
  bool pending() const { return !events_.empty(); }

  // Call between ImGui_ImplGlfw_NewFrame and ImGui::NewFrame: hands ImGui the queued motion and
  // at most one other event, and sets the pointer as this frame sees it.
  void feed();

  // Scales the pointer positions still queued when the window is resized to a new scale.
  void rescale(double ratio);

 private:
  enum class Kind { Motion, Button, Key, Char, Scroll, Focus, Enter };
  struct Event {
    Kind kind;
    double x = 0, y = 0;  // Motion: position; Scroll: offsets
    int code = 0;         // Button, Key: which; Char: code point; Focus, Enter: 0 or 1
    int scancode = 0;
    int action = 0;
    int mods = 0;
  };

  static WindowInput& of(GLFWwindow* window);
  void push(const Event& event) { events_.push_back(event); }
  void apply(const Event& event);

  GLFWwindow* window_;
  std::deque<Event> events_;
  // The pointer as ImGui has been told so far: nothing while it is outside the window.
  std::optional<std::array<double, 2>> pointer_;
  std::array<bool, 5> buttons_{};
};

}  // namespace kvn::installer
