// The installer window: a borderless, fixed GLFW window of 500 x 450 points with an OpenGL 3
// context, drawn by Dear ImGui. A point is as many pixels as the content scale of the monitor the
// window is on (1.5 at 150 %): the window, its fonts, images and hit areas follow the scale, also
// when the window is moved to a monitor of another one. The loop sleeps in the window system
// until there is input, a repaint request from the worker or a timed redraw the state asks for;
// it never spins, and it never sleeps while input is still queued for ImGui.
#include "main/window_entry.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "host/launcher_start.h"
#include "install/driver.h"
#include "install/scripts.h"
#include "install/worker.h"
#include "look/screens.h"
#include "look/window_model.h"
#include "main/fonts.h"
#include "main/present_frame.h"
#include "main/textures.h"
#include "main/window_dialogs.h"
#include "main/window_input.h"
#include "platform/path_syntax.h"
#include "platform/process.h"

namespace kvn::installer {
namespace {

// The window's size in points.
constexpr int kWidth = 500;
constexpr int kHeight = 450;
// The display scales the window follows; a system that reports one outside them (a broken
// resource, a test display) gets the nearest.
constexpr float kSmallestScale = 0.5f;
constexpr float kLargestScale = 4.0f;
// Whether the window system itself places and sizes the window when its scale changes. Windows
// suggests a rectangle with the change (WM_DPICHANGED), on the new monitor and of the new size,
// which GLFW applies for a window that scales to its monitor; resizing from the window's own
// corner instead could carry it back over the edge between two monitors of different scales,
// and it would flip between them.
#ifdef _WIN32
constexpr bool kSystemPlacesRescaledWindow = true;
#else
constexpr bool kSystemPlacesRescaledWindow = false;
#endif

// GLFW reports failures through a callback; the last description is what a failed start
// prints. Written on the main thread only.
std::string& last_window_error() {
  static std::string error;
  return error;
}

int window_system_failed() {
  const std::string& error = last_window_error();
  std::cerr << "Error: " << (error.empty() ? "the window could not be created" : error) << '\n';
  return 1;
}

void set_icon(GLFWwindow* window) {
  std::optional<DecodedImage> icon = decode_icon(icon_png());
  if (!icon || icon->width != icon->height || icon->width % 32 != 0) return;
  // Window systems pick the size they need; the full picture is far more than any of them uses.
  std::vector<DecodedImage> sizes;
  for (int size : {256, 64, 48, 32, 16}) {
    if (icon->width % size == 0) sizes.push_back(shrink(*icon, icon->width / size));
  }
  std::vector<GLFWimage> images;
  for (DecodedImage& image : sizes)
    images.push_back({image.width, image.height, image.rgba.data()});
  glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

void centre_on_primary_monitor(GLFWwindow* window) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
  if (mode == nullptr) return;
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetMonitorPos(monitor, &x, &y);
  glfwGetWindowSize(window, &width, &height);
  glfwSetWindowPos(window, x + (mode->width - width) / 2, y + (mode->height - height) / 2);
}

float clamped_scale(float x) {
  if (!(x > 0)) return 1;  // also not-a-number
  return std::clamp(x, kSmallestScale, kLargestScale);
}

float content_scale(GLFWwindow* window) {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  return clamped_scale(x);
}

// The scale the window system announced for the window since the last frame; set by GLFW's
// callback on the main thread, taken before the next frame is begun.
std::optional<float>& announced_scale() {
  static std::optional<float> scale;
  return scale;
}

class Shell : public ModalFrames {
 public:
  Shell(GLFWwindow* window, const WindowTextures& textures, LabelFonts& fonts, WindowInput& input)
      : window_(window),
        textures_(textures),
        fonts_(fonts),
        input_(input),
        base_style_(ImGui::GetStyle()) {}

  void attach(InstallerApp& app) { app_ = &app; }

  // Sizes the window for `factor` pixels per point, unless the window system has already
  // placed it for that scale (`placed`), and bakes the fonts and the dialogs' style for it. Runs
  // between frames only.
  void set_scale(float factor, bool placed = false) {
    const float ratio = factor / scale_.factor;
    scale_.factor = factor;
    if (!placed) {
      glfwSetWindowSize(window_, static_cast<int>(scale_.snap(kWidth)),
                        static_cast<int>(scale_.snap(kHeight)));
    }
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    fonts_.load(*io.Fonts, factor);
    io.FontDefault = fonts_.at(13.0f);
    // Before the first frame the renderer makes the font texture itself.
    if (drawn_) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui::GetStyle() = base_style_;
    ImGui::GetStyle().ScaleAllSizes(factor);
    input_.rescale(ratio);
    grab_x_ *= ratio;
    grab_y_ *= ratio;
    settle();
  }

  float scale() const override { return scale_.factor; }

  // One frame: the screen, then `overlay` on top; what the player did on the screen.
  ScreenInput frame(const std::function<void()>& overlay) {
    if (std::optional<float> announced = std::exchange(announced_scale(), std::nullopt)) {
      if (*announced != scale_.factor) set_scale(*announced, kSystemPlacesRescaledWindow);
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    input_.feed();
    ImGui::NewFrame();
    ScreenInput input = draw_screen(*app_, textures_, fonts_, scale_);
    if (overlay) overlay();
    present_frame(window_);
    drawn_ = true;
    return input;
  }

  // Sleeps until input or `deadline`, but not while input is queued that ImGui has not been
  // handed yet: each queued event gets its frame first. After the last one, one more frame runs
  // at once, so that what that frame changed (a pressed image, the cursor) shows.
  void wait(std::optional<MonotonicTime> deadline) {
    if (input_.pending()) {
      glfwPollEvents();
      return;
    }
    if (settle_frames_ > 0) {
      --settle_frames_;
      glfwPollEvents();
      return;
    }
    if (deadline) {
      const auto left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now());
      glfwWaitEventsTimeout(std::max(left.count(), 0.001));
    } else {
      glfwWaitEvents();
    }
    settle_frames_ = 1;
  }

  void settle(int frames = 1) { settle_frames_ = std::max(settle_frames_, frames); }

  bool run(const std::function<bool()>& draw) override {
    settle_frames_ = 1;
    for (;;) {
      if (glfwWindowShouldClose(window_)) {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        return false;
      }
      bool done = false;
      frame([&] { done = draw(); });
      if (done) {
        settle_frames_ = 1;
        return true;
      }
      wait(std::nullopt);
    }
  }

  // Moves the window with the pointer while the button that started the drag is held.
  void drag(bool started) {
    double x = 0, y = 0;
    glfwGetCursorPos(window_, &x, &y);
    if (started) {
      dragging_ = true;
      grab_x_ = x;
      grab_y_ = y;
      return;
    }
    if (!dragging_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      dragging_ = false;
      return;
    }
    int wx = 0, wy = 0;
    glfwGetWindowPos(window_, &wx, &wy);
    const int dx = static_cast<int>(x - grab_x_);
    const int dy = static_cast<int>(y - grab_y_);
    if (dx != 0 || dy != 0) glfwSetWindowPos(window_, wx + dx, wy + dy);
  }

 private:
  GLFWwindow* window_;
  const WindowTextures& textures_;
  LabelFonts& fonts_;
  WindowInput& input_;
  // The dialogs' style as ImGui made it, for one point per pixel.
  const ImGuiStyle base_style_;
  Scale scale_;
  bool drawn_ = false;
  InstallerApp* app_ = nullptr;
  int settle_frames_ = 0;
  bool dragging_ = false;
  double grab_x_ = 0;
  double grab_y_ = 0;
};

// What the window's state reaches outside: the dialogs, the worker, the launcher, the elevated
// restart and the clocks.
class ShellHost : public WindowHost {
 public:
  explicit ShellHost(Shell& shell)
      : dialogs_(
            make_window_dialogs(shell, [this] { return app_ == nullptr || app_->english(); })) {}

  void attach(const InstallerApp& app) { app_ = &app; }
  // Before the window system goes: the worker's repaint requests go to it.
  void end_worker() { worker_.stop_and_join(); }

  MonotonicTime now() override { return std::chrono::steady_clock::now(); }
  std::optional<std::uint64_t> system_nanoseconds() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ns);
  }
  bool ask_ok_cancel(const std::string& text) override { return dialogs_->ask_ok_cancel(text); }
  void show_error(const std::string& text) override { dialogs_->show_error(text); }
  std::optional<std::string> pick_folder(const std::string& title) override {
    // The folder field names the game's own folder; the picker starts at the one around it.
    std::string start;
    if (app_ != nullptr) {
      PathParts parts = split_path(app_->folder_text());
      if (!parts.names.empty()) start = parts.ancestor(parts.names.size() - 1);
    }
    return dialogs_->pick_folder(title, start);
  }
  InstallResult validate_root(const std::string& root) override {
    return validate_install_root(root);
  }
  void start_worker(const std::string& root, std::shared_ptr<WorkerChannel> channel,
                    std::shared_ptr<CancelFlag> cancel) override {
    worker_.start(
        root, std::move(channel), std::move(cancel), [] { glfwPostEmptyEvent(); },
        [](const std::string& r, const ProgressSink& sink, const CancelFlag& flag) {
          return run_install(r, sink, flag);
        });
  }
  InstallResult start_launcher(const std::string& root) override {
    if (!host::start_launcher(root)) return codes::kLauncherNotStarted;
    return InstallResult::success();
  }
  bool restart_elevated(const std::string& root) override {
    auto self = current_executable_path();
    if (!self) return false;
    return run_elevation(*self, root);
  }

 private:
  std::unique_ptr<WindowDialogs> dialogs_;
  const InstallerApp* app_ = nullptr;
  WorkerThread worker_;
};

}  // namespace

int run_window(const StartupOptions& options) {
  glfwSetErrorCallback([](int, const char* description) {
    last_window_error() = description != nullptr ? description : "";
  });
  if (glfwInit() != GLFW_TRUE) return window_system_failed();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // On Windows the window takes the rectangle suggested with a change of scale, and that
  // rectangle is the window scaled: without this GLFW would ask Windows to keep its size in
  // pixels and take that rectangle, which the window would then have to resize from its corner.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Kestrune Installer", nullptr, nullptr);
  if (window == nullptr) {
    const int code = window_system_failed();
    glfwTerminate();
    return code;
  }
  set_icon(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // The window's input reaches ImGui through the queue, not through the backend's callbacks.
  WindowInput input(window);
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    last_window_error() = "the OpenGL renderer could not be set up";
    const int code = window_system_failed();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return code;
  }
  const WindowTextures textures = load_window_textures();

  LabelFonts fonts;
  Shell shell(window, textures, fonts, input);
  shell.set_scale(content_scale(window));
  centre_on_primary_monitor(window);
  glfwSetWindowContentScaleCallback(
      // The scale that comes with the change (on Windows the one WM_DPICHANGED carries) is the
      // one the suggested rectangle was made for.
      window, [](GLFWwindow*, float x, float) { announced_scale() = clamped_scale(x); });
  ShellHost host(shell);
  InstallerApp app(host, options);
  shell.attach(app);
  host.attach(app);
  glfwShowWindow(window);
  // A frame drawn before the window system shows the window may be lost; the first frames do not
  // wait for input.
  shell.settle(3);
  app.create();

  while (!app.should_close()) {
    if (glfwWindowShouldClose(window)) {
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      if (app.close_request()) break;
    }
    app.pump();
    if (app.should_close()) break;
    const ScreenInput input = shell.frame({});
    shell.drag(input.drag_started);
    if (input.language) app.set_language(*input.language);
    if (input.clicked) app.click(*input.clicked);
    if (input.language || input.clicked) shell.settle();
    if (app.should_close()) break;
    shell.wait(app.next_redraw());
  }

  // The window leaves the screen at once; a worker asked to stop may need a moment to notice,
  // and the program ends in order once it has.
  glfwHideWindow(window);
  host.end_worker();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace kvn::installer
