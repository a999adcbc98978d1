/*
 * Runs the installer window as a state machine driven from outside: clicks and close requests
 * change the state, `pump` brings in the worker's messages, and the query methods tell each frame
 * what to draw. `start` hands the worker a channel and a cancel flag; progress then feeds the
 * report and the speed samples until a Done clears `running_` and leads to the done screen or to
 * `show_failure`. The decision to close is recorded in `closing_` for the window to read. `pump`
 * has to be called regularly, since without it neither progress nor a requested stop takes effect.
 */
#include "look/window_model.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "install/driver.h"
#include "look/failure.h"
#include "look/status_line.h"
#include "look/texts.h"
#include "platform/path_syntax.h"

namespace kvn::installer {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawWhileRunning = 250ms;
constexpr auto kStatusRebuild = 250ms;
constexpr auto kSlideTime = 5s;
constexpr auto kSpeedWindow = 5s;
constexpr auto kSpeedMinimumAge = 1s;

}  // namespace

int slide_index(std::optional<std::uint64_t> nanoseconds) {
  // Without a time the constant alone is mixed, so that case gives the same slide each time. The
  // remainder is taken while the value is still unsigned, which keeps the result in 0..9; after
  // the cast it could be negative.
  std::uint64_t x = nanoseconds ? *nanoseconds ^ 0x9e3779b97f4a7c15ULL : 0x9e3779b97f4a7c15ULL;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  return static_cast<int>((x ^ (x >> 33)) % kSlideCount);
}

float status_font_size(const std::function<float(float size)>& width_at) {
  float size = 13.0f;
  while (size > 8.0f && width_at(size) > 415.0f) size -= 0.5f;
  return size;
}

std::string folder_with_product(const std::string& chosen) {
  std::string out = chosen;
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += preferred_separator();
  return out + "KST";
}

InstallerApp::InstallerApp(WindowHost& host, const StartupOptions& options)
    : host_(host),
      english_(options.english),
      folder_text_(options.root_text),
      start_at_once_(options.start_at_once),
      cancel_(std::make_shared<CancelFlag>(false)) {}

void InstallerApp::create() {
  if (start_at_once_) start();
}

std::string InstallerApp::trimmed_folder() const {
  return normalize_install_root(folder_text_);
}

bool InstallerApp::close_request() {
  if (running_ && !stop_requested_) {
    ask_stop();
    return false;
  }
  closing_ = true;
  return true;
}

void InstallerApp::ask_stop() {
  if (!host_.ask_ok_cancel(std::string(text(Text::StopQuestion, english_)))) return;
  // The flag only asks the worker to stop; `running_` stays true until its Done arrives, and
  // `pump` closes the window then.
  stop_requested_ = true;
  cancel_->store(true);
}

void InstallerApp::pump() {
  if (receiver_) {
    // A Done ends the install: anything after it belongs to nobody.
    for (WorkerMessage& message : receiver_->receive_all()) {
      if (auto* progress = std::get_if<WorkerProgress>(&message)) {
        on_progress(std::move(*progress));
      } else {
        on_done(std::get<WorkerDone>(message).result);
        break;
      }
    }
  }
  // Tested after the loop so that a Done taken in this very call already counts. This holds for a
  // success too: once a stop was agreed, the window closes whatever the result.
  if (stop_requested_ && !running_) closing_ = true;
}

void InstallerApp::on_progress(WorkerProgress progress) {
  const MonotonicTime now = host_.now();
  const ProgressReport& report = progress.report;
  const bool downloading = report.phase == ProgressPhase::Downloading;
  // Samples are comparable only within one package's download; a new package or another phase
  // starts over, and with no samples there is no speed to show.
  if (progress.package != package_ || !downloading) {
    package_ = progress.package;
    samples_.clear();
  }
  if (downloading) {
    if (!samples_.empty() && report.bytes_done < samples_.back().bytes) samples_.clear();
    samples_.push_back({now, report.bytes_done});
    while (samples_.size() > 1 && now - samples_.front().at > kSpeedWindow) samples_.pop_front();
  }
  report_ = std::move(progress.report);
}

void InstallerApp::on_done(const InstallResult& result) {
  // Cleared before `show_failure`, which may return to the folder screen, where Start works only
  // with no install running.
  running_ = false;
  receiver_->close_receiver();
  receiver_.reset();
  if (result.ok()) {
    screen_ = ScreenState::Done;
    slide_shown_at_.reset();
  } else if (!stop_requested_) {
    show_failure(result.code(), result.unsafe_folder());
  }
}

void InstallerApp::start() {
  // A fresh flag per install: a worker from an earlier attempt can never see it cleared.
  cancel_ = std::make_shared<CancelFlag>(false);
  const std::string root = trimmed_folder();
  if (InstallResult checked = host_.validate_root(root); !checked.ok()) {
    show_failure(checked.code());
    return;
  }
  screen_ = ScreenState::Installing;
  report_.reset();
  package_.clear();
  samples_.clear();
  // Dropped so that the cached line of an earlier attempt cannot show during its 250 ms.
  status_.reset();
  slide_index_ = slide_index(host_.system_nanoseconds());
  slide_shown_at_ = host_.now();
  running_ = true;
  receiver_ = std::make_shared<WorkerChannel>();
  host_.start_worker(root, receiver_, cancel_);
}

void InstallerApp::show_failure(std::string_view code, const UnsafeFolder& unsafe) {
  const std::string item = report_ && report_->current_item ? *report_->current_item : "";
  FailureAnswer answer = failure_answer(code, item, english_, unsafe);
  switch (answer.follow_up) {
    case FailureFollowUp::ChooseFolder:
      host_.show_error(answer.message);
      screen_ = ScreenState::ChooseFolder;
      return;
    case FailureFollowUp::AskElevatedRestart: {
      screen_ = ScreenState::ChooseFolder;
      if (!host_.ask_ok_cancel(answer.message)) return;
      // The root is checked again before the restart. If the player declines, the check fails or
      // the restart does not happen, the folder screen set above simply stays, without another
      // message.
      const std::string root = trimmed_folder();
      if (!host_.validate_root(root).ok()) return;
      if (host_.restart_elevated(root)) closing_ = true;
      return;
    }
    case FailureFollowUp::CloseWindow:
      host_.show_error(answer.message);
      closing_ = true;
      return;
  }
}

void InstallerApp::click(Button button) {
  switch (button) {
    case Button::Install:
      if (screen_ == ScreenState::Welcome) screen_ = ScreenState::ChooseFolder;
      return;
    case Button::Search:
      if (screen_ != ScreenState::ChooseFolder) return;
      if (auto chosen = host_.pick_folder(std::string(text(Text::FolderPickerTitle, english_)))) {
        folder_text_ = folder_with_product(*chosen);
      }
      return;
    case Button::Start:
      // The `running_` test keeps a second install from replacing the channel and cancel flag of
      // one still running.
      if (screen_ == ScreenState::ChooseFolder && !running_) start();
      return;
    case Button::Cancel:
      // Drawn but disabled on the done screen.
      if (screen_ == ScreenState::Done) return;
      if (running_) {
        ask_stop();
      } else {
        closing_ = true;
      }
      return;
    case Button::Ok:
      if (screen_ != ScreenState::Done) return;
      if (InstallResult started = host_.start_launcher(trimmed_folder()); !started.ok()) {
        show_failure(started.code());
      } else {
        closing_ = true;
      }
      return;
  }
}

void InstallerApp::set_language(bool english) {
  english_ = english;
}

std::uint32_t InstallerApp::percent() const {
  if (screen_ == ScreenState::Done) return 100;
  return report_ ? percent_of(report_->fraction) : 0;
}

int InstallerApp::bar_width() const {
  // Multiplied before dividing, or every percentage below 100 would give 0: 45 percent is 45 * 421
  // / 100 = 189 points.
  return static_cast<int>(percent() * kBarWidth / 100);
}

std::optional<double> InstallerApp::download_speed(MonotonicTime now) const {
  if (samples_.empty()) return std::nullopt;
  // Measured up to `now`, not to the newest sample, so the speed sinks while no report arrives:
  // 4,000,000 bytes gained over 4 s read as 1,000,000 bytes/s at first and as 800,000 one second
  // later.
  const auto age = now - samples_.front().at;
  if (age < kSpeedMinimumAge) return std::nullopt;
  const std::uint64_t newest = samples_.back().bytes;
  const std::uint64_t oldest = samples_.front().bytes;
  const double bytes = newest > oldest ? static_cast<double>(newest - oldest) : 0.0;
  const double speed = bytes / std::chrono::duration<double>(age).count();
  if (!(speed > 0)) return std::nullopt;
  return speed;
}

const std::string& InstallerApp::status_line() {
  const MonotonicTime now = host_.now();
  if (status_ && status_->english == english_ && now - status_->built_at < kStatusRebuild) {
    return status_->text;
  }
  StatusFacts facts;
  facts.percent = percent();
  if (report_) {
    facts.phase = report_->phase;
    facts.bytes_done = report_->bytes_done;
    facts.bytes_total = report_->bytes_total;
    facts.items_done = report_->items_done;
    facts.items_total = report_->items_total;
  }
  facts.speed = download_speed(now);
  status_ = StatusCache{status_text(facts, english_), now, english_};
  return status_->text;
}

std::string InstallerApp::detail_line() const {
  if (report_ && report_->current_item && !report_->current_item->empty()) {
    return *report_->current_item;
  }
  return std::string(text(Text::PleaseWait, english_));
}

std::optional<int> InstallerApp::current_slide() {
  if (!slide_shown_at_) return std::nullopt;
  const MonotonicTime now = host_.now();
  if (now - *slide_shown_at_ >= kSlideTime) {
    slide_index_ = slide_index(host_.system_nanoseconds());
    // Counts from now, not from the old due time, so a long pause moves on by one slide instead of
    // catching up.
    slide_shown_at_ = now;
  }
  return slide_index_;
}

std::optional<MonotonicTime> InstallerApp::next_redraw() {
  const MonotonicTime now = host_.now();
  std::optional<MonotonicTime> at;
  if (running_) at = now + kRedrawWhileRunning;
  if (slide_shown_at_) {
    // An overdue slide still gives a time 5 ms ahead, not one in the past. The 5 ms after the due
    // time let the slide expire before the redraw: shown at 10 s, it is redrawn at 15.005 s.
    const MonotonicTime slide_due = std::max(*slide_shown_at_ + kSlideTime + 5ms, now + 5ms);
    at = at ? std::min(*at, slide_due) : slide_due;
  }
  return at;
}

}  // namespace kvn::installer
