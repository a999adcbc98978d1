// The installer window's per-frame logic, apart from any drawing: which screen shows, what the
// bar, the status line, the detail line and the slideshow say, and what clicks, the close
// request and the worker's messages do. Everything outside (dialogs, the folder picker, the
// worker, the launcher, the elevated restart, the clocks) is reached through WindowHost, so that
// the whole conversation runs in tests without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/install_result.h"
#include "install/progress.h"
#include "install/worker.h"
#include "main/modes.h"

namespace kvn::installer {

enum class ScreenState : std::uint8_t { Welcome = 0, ChooseFolder = 1, Installing = 2, Done = 3 };

enum class Button : std::uint8_t { Install, Start, Search, Cancel, Ok };

inline constexpr int kSlideCount = 10;
inline constexpr int kBarWidth = 421;

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual MonotonicTime now() = 0;
  // Nanoseconds since 1970-01-01 UTC; nothing when the clock is before that.
  virtual std::optional<std::uint64_t> system_nanoseconds() = 0;
  // Modal; true only for OK.
  virtual bool ask_ok_cancel(const std::string& text) = 0;
  virtual void show_error(const std::string& text) = 0;
  // Modal; the chosen folder, or nothing when the player cancels or it has no path.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual InstallResult validate_root(const std::string& root) = 0;
  virtual void start_worker(const std::string& root, std::shared_ptr<WorkerChannel> channel,
                            std::shared_ptr<CancelFlag> cancel) = 0;
  virtual InstallResult start_launcher(const std::string& root) = 0;
  // Starts this program elevated for `root` and waits for the attempt: true once it started.
  virtual bool restart_elevated(const std::string& root) = 0;
};

struct SpeedSample {
  MonotonicTime at;
  std::uint64_t bytes = 0;
};

class InstallerApp {
 public:
  InstallerApp(WindowHost& host, const StartupOptions& options);

  // Once the window exists: begins the install at once when the options ask for it.
  void create();

  // The system asks to close the window (Alt+F4, the taskbar). Returns whether it closes; while
  // an install runs and no stop was asked for yet, it asks the stop question instead.
  bool close_request();
  // Takes every waiting worker message, then closes the window once a requested stop is over.
  void pump();
  void click(Button button);
  void set_language(bool english);

  bool should_close() const { return closing_; }
  ScreenState screen() const { return screen_; }
  bool english() const { return english_; }
  bool running() const { return running_; }
  bool stop_requested() const { return stop_requested_; }
  const std::string& folder_text() const { return folder_text_; }

  std::uint32_t percent() const;
  // Points of the bar's 421 that are filled.
  int bar_width() const;
  // Rebuilt at most every 250 ms or on a language change, else the cached text.
  const std::string& status_line();
  std::string detail_line() const;
  // The slide to show, moving on once 5 s have passed; nothing when no slideshow runs.
  std::optional<int> current_slide();
  // When the window must draw again without input: 250 ms ahead while installing, and when the
  // slide is due. Nothing: wait for input.
  std::optional<MonotonicTime> next_redraw();

  // Window-side download speed from the samples, bytes per second; nothing before a second of
  // samples exists or when it is not above 0.
  std::optional<double> download_speed(MonotonicTime now) const;
  const std::deque<SpeedSample>& speed_samples() const { return samples_; }

 private:
  void start();
  void show_failure(std::string_view code, const UnsafeFolder& unsafe = {});
  void ask_stop();
  void on_progress(WorkerProgress progress);
  void on_done(const InstallResult& result);
  // The folder text as a root: trimmed, without trailing separators.
  std::string trimmed_folder() const;

  WindowHost& host_;
  ScreenState screen_ = ScreenState::Welcome;
  bool english_;
  std::string folder_text_;
  bool start_at_once_;
  bool running_ = false;
  bool stop_requested_ = false;
  bool closing_ = false;
  std::shared_ptr<CancelFlag> cancel_;
  std::shared_ptr<WorkerChannel> receiver_;
  std::optional<ProgressReport> report_;
  std::string package_;
  std::deque<SpeedSample> samples_;
  struct StatusCache {
    std::string text;
    MonotonicTime built_at;
    bool english = true;
  };
  std::optional<StatusCache> status_;
  int slide_index_ = 0;
  std::optional<MonotonicTime> slide_shown_at_;
};

// The slideshow's pick for a wall-clock instant in nanoseconds since 1970 (nothing: before it):
// a 64-bit mix of the time, modulo 10, so that the same picture may follow itself.
int slide_index(std::optional<std::uint64_t> nanoseconds);

// The status line's font size: 13, lowered in 0.5 steps while the text is wider than 415 points,
// never below 8. `width_at` lays the text out at a size.
float status_font_size(const std::function<float(float size)>& width_at);

// The picked folder with "KST" as its last component: D:\Games gives D:\Games\KST, C:\ gives
// C:\KST.
std::string folder_with_product(const std::string& chosen);

}  // namespace kvn::installer
