// The window's per-frame logic driven by clicks, worker messages, close requests and a clock
// the test moves, with a host that records every dialog instead of showing it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "install/worker.h"
#include "look/window_model.h"
#include "platform/path_syntax.h"

namespace kvn::installer {
namespace {

using namespace std::chrono_literals;

// Answers, folder checks and results are set by the test beforehand, and the roots passed in are
// kept for comparison. All state is copyable members, so host_ = FakeHost{} resets everything in
// place between the rounds of a table test.
class FakeHost : public WindowHost {
 public:
  MonotonicTime now() override { return clock; }
  std::optional<std::uint64_t> system_nanoseconds() override { return wall; }
  // Answers are used up in order. With none left the question counts as declined, so a question
  // the test did not script never confirms a stop or a restart.
  bool ask_ok_cancel(const std::string& text) override {
    questions.push_back(text);
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void show_error(const std::string& text) override { errors.push_back(text); }
  std::optional<std::string> pick_folder(const std::string& title) override {
    picker_titles.push_back(title);
    return picked;
  }
  // Scripted results go first, one per call. After them, a root with "bad" anywhere in it is
  // refused, so "/bad" and "/bad/KST" fail while "/games/KST" passes.
  InstallResult validate_root(const std::string& root) override {
    validated.push_back(root);
    if (!validations.empty()) {
      InstallResult result = validations.front();
      validations.pop_front();
      return result;
    }
    if (root.find("bad") != std::string::npos) return codes::kRootRefused;
    return InstallResult::success();
  }
  // Starts no thread: it keeps the worker's ends of the channel and the cancel flag, so the test
  // plays the worker by sending messages and reading the flag.
  void start_worker(const std::string& root, std::shared_ptr<WorkerChannel> ch,
                    std::shared_ptr<CancelFlag> flag) override {
    worker_roots.push_back(root);
    channel = std::move(ch);
    cancel = std::move(flag);
  }
  InstallResult start_launcher(const std::string& root) override {
    launcher_roots.push_back(root);
    return launcher_result;
  }
  // The root is recorded even when the result is false, so a declined restart can be told from one
  // never tried.
  bool restart_elevated(const std::string& root) override {
    elevated_roots.push_back(root);
    return elevation_result;
  }

  // Moves only when a test assigns it, so expected times can be compared exactly.
  MonotonicTime clock{std::chrono::hours(1)};
  // Chooses the slide shown first. An empty value stands for a system clock that cannot be read.
  std::optional<std::uint64_t> wall = 12345;
  std::deque<bool> answers;
  std::deque<InstallResult> validations;  // scripted answers before the "bad" rule
  std::vector<std::string> questions, errors, picker_titles, validated, worker_roots,
      launcher_roots, elevated_roots;
  std::optional<std::string> picked;
  // Null until start_worker() has been called, as is cancel, so a test may use them only after an
  // install has started.
  std::shared_ptr<WorkerChannel> channel;
  std::shared_ptr<CancelFlag> cancel;
  InstallResult launcher_result;
  bool elevation_result = false;
};

// With item left null the report names no current file, and a total of zero makes the status line
// show the phase in words instead of amounts.
ProgressReport report(ProgressPhase phase, double fraction, std::uint64_t done = 0,
                      std::uint64_t total = 0, const char* item = nullptr) {
  ProgressReport r;
  r.phase = phase;
  r.fraction = fraction;
  r.bytes_done = done;
  r.bytes_total = total;
  if (item != nullptr) r.current_item = std::make_shared<const std::string>(item);
  return r;
}

class WindowModel : public ::testing::Test {
 protected:
  // The options are the folder, English or Turkish, and whether to start installing at once. The
  // default folder has blanks around it, which must be gone by the time a root reaches the host. A
  // second call destroys the former app, so references returned earlier must not be used again.
  InstallerApp& open(StartupOptions options = {"  /games/KST \t", true, false}) {
    app_.emplace(host_, options);
    app_->create();
    return *app_;
  }
  // From the welcome screen to a running install.
  InstallerApp& installing() {
    // Relies on the host accepting the folder when Start is clicked; a refusal would leave the app
    // on the folder screen with no channel for send(). The screen check is not fatal, since ASSERT
    // macros need a function returning void.
    InstallerApp& app = open();
    app.click(Button::Install);
    app.click(Button::Start);
    EXPECT_EQ(app.screen(), ScreenState::Installing);
    return app;
  }
  // The message only waits in the channel; the app acts on it at the next pump().
  void send(WorkerMessage message) { host_.channel->send(std::move(message)); }

  // Declared before app_ so that it is destroyed after it, since the app is built on this host.
  FakeHost host_;
  std::optional<InstallerApp> app_;
};

TEST(WindowFormulas, SlideIndexMixesTheWallClock) {
  // An unreadable clock gives the same slide as a clock at zero, and the last row covers the
  // largest 64-bit value.
  const struct {
    std::optional<std::uint64_t> ns;
    int index;
  } cases[] = {{std::nullopt, 8},           {0, 8},    {1, 7}, {12345, 3},
               {1700000000123456789ULL, 3}, {~0ULL, 7}};
  for (const auto& c : cases) EXPECT_EQ(slide_index(c.ns), c.index);
}

// The callback gives the text's width at a size, and the first size that fits is taken, starting
// at 13. For size * 40, 10.5 gives 420, which is too wide, and 10.0 gives 400, which fits. Text
// that never fits still gets 8.
TEST(WindowFormulas, StatusFontShrinksInHalfPointsDownToEight) {
  EXPECT_EQ(status_font_size([](float) { return 415.0f; }), 13.0f);
  EXPECT_EQ(status_font_size([](float size) { return size * 40; }), 10.0f);
  EXPECT_EQ(status_font_size([](float size) { return size * 40 + 1; }), 10.0f);  // 10.0 * 40 + 1
  EXPECT_EQ(status_font_size([](float) { return 2000.0f; }), 8.0f);
}

// A separator is added only where the folder does not already end in one, so a drive or file
// system root does not get two.
TEST(WindowFormulas, PickedFolderGetsTheProductFolder) {
  const std::string sep(1, preferred_separator());
  EXPECT_EQ(folder_with_product(sep + "games"), sep + "games" + sep + "KST");
  EXPECT_EQ(folder_with_product("D:\\"), "D:\\KST");
  EXPECT_EQ(folder_with_product("/"), "/KST");
}

TEST_F(WindowModel, WelcomeFolderAndAnInvalidFolder) {
  InstallerApp& app = open({"/bad/KST", false, false});
  EXPECT_EQ(app.screen(), ScreenState::Welcome);
  app.click(Button::Start);  // not on this screen
  EXPECT_TRUE(host_.validated.empty());
  app.click(Button::Install);
  EXPECT_EQ(app.screen(), ScreenState::ChooseFolder);

  // A picker closed without a choice must leave the folder text as it was.
  host_.picked = std::nullopt;
  app.click(Button::Search);
  EXPECT_EQ(app.folder_text(), "/bad/KST");
  EXPECT_EQ(host_.picker_titles.back(), "Kurulum klasörünü seçin");

  // A refused folder must stop before start_worker(), leaving the user on the same screen to
  // choose again.
  app.click(Button::Start);
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Lütfen geçerli bir klasör seçin."});
  EXPECT_EQ(app.screen(), ScreenState::ChooseFolder);
  EXPECT_FALSE(app.running());
  EXPECT_TRUE(host_.worker_roots.empty());

  // The picked folder is the parent: the product folder is appended before the text is shown.
  host_.picked = "/srv/games";
  app.click(Button::Search);
  EXPECT_EQ(app.folder_text(), folder_with_product("/srv/games"));
  app.click(Button::Cancel);
  EXPECT_TRUE(app.should_close());
}

// Starting at once skips the clicks but not the folder check, and a refusal lands on the folder
// screen, not on the welcome screen.
TEST_F(WindowModel, StartAtOnceWithAnInvalidFolderStaysOnTheFolderScreen) {
  InstallerApp& app = open({"/bad", true, true});
  EXPECT_EQ(app.screen(), ScreenState::ChooseFolder);
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Please choose a valid folder."});
  EXPECT_FALSE(app.should_close());
}

TEST_F(WindowModel, InstallToDoneAndTheLauncher) {
  InstallerApp& app = open({" /games/KST ", true, true});
  ASSERT_EQ(host_.worker_roots, std::vector<std::string>{"/games/KST"});
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(host_.cancel->load());
  EXPECT_EQ(app.percent(), 0u);
  EXPECT_EQ(app.detail_line(), "Please wait...");
  EXPECT_EQ(app.current_slide(), slide_index(12345));

  // The percentage is cut off, not rounded: 0.4567 gives 45, not 46. The reported item takes the
  // place of the waiting text.
  send(WorkerProgress{"launcher", report(ProgressPhase::Installing, 0.4567, 0, 0, "bin/x.dll")});
  app.pump();
  EXPECT_EQ(app.percent(), 45u);
  EXPECT_EQ(app.bar_width(), 189);  // floor(45 * 421 / 100)
  EXPECT_EQ(app.detail_line(), "bin/x.dll");

  // Both messages are queued before one pump(), which must empty the channel yet ignore what
  // follows the end; otherwise the late report would pull the bar from 100 back to 10.
  send(WorkerDone{});
  send(WorkerProgress{"game", report(ProgressPhase::Installing, 0.1)});  // after Done: nobody's
  app.pump();
  EXPECT_EQ(app.screen(), ScreenState::Done);
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.percent(), 100u);
  EXPECT_EQ(app.bar_width(), kBarWidth);
  EXPECT_EQ(app.current_slide(), std::nullopt);
  EXPECT_EQ(app.next_redraw(), std::nullopt);
  EXPECT_TRUE(host_.channel->receive_all().empty());

  app.click(Button::Cancel);  // disabled here
  EXPECT_FALSE(app.should_close());
  app.click(Button::Ok);
  EXPECT_EQ(host_.launcher_roots, std::vector<std::string>{"/games/KST"});
  EXPECT_TRUE(app.should_close());
  EXPECT_TRUE(host_.errors.empty());
}

// The installation itself succeeded, so a launcher that fails to start is only reported; the
// window closes all the same.
TEST_F(WindowModel, LauncherThatCannotStartIsReportedAndTheWindowCloses) {
  InstallerApp& app = installing();
  host_.launcher_result = codes::kLauncherNotStarted;
  send(WorkerDone{});
  app.pump();
  app.click(Button::Ok);
  EXPECT_EQ(host_.errors, std::vector<std::string>{"KestruneLauncher.exe could not be started."});
  EXPECT_TRUE(app.should_close());
}

TEST_F(WindowModel, EveryFailureCodeHasItsFollowUp) {
  // Codes about the folder lead back to the folder screen, where another can be chosen; the others
  // close the window. A code with no message of its own gets the general one.
  const struct {
    InstallCode code;
    const char* item;
    const char* message;
    bool closes;
  } cases[] = {
      {codes::kRootRefused, nullptr, "Please choose a valid folder.", false},
      {codes::kRootNotAFolder, nullptr, "Please choose a valid folder.", false},
      {codes::kRootNotEmpty, nullptr, "The folder is not empty, please choose another folder.",
       false},
      {codes::kNetworkFailed, nullptr,
       "Could not connect to the server, please re-run the installer.", true},
      {codes::kInstallationBusy, nullptr,
       "Kestrune is running, please close it and re-run the installer.", true},
      {codes::kReleaseRejected, nullptr, "Kestrune is corrupt, please re-run the installer.", true},
      {codes::kReleaseRejected, "data/a.pak", "data/a.pak is corrupt, please re-run the installer.",
       true},
      {InstallCode("I2011"), nullptr,
       "The installation could not be completed, please re-run the installer.", true},
      {codes::kReleaseFailed, nullptr,
       "The installation could not be completed, please re-run the installer.", true},
  };
  for (const auto& c : cases) {
    // Clears the dialogs of the round before; installing() then builds a new app, so no state
    // passes from one row to the next.
    host_ = FakeHost{};
    InstallerApp& app = installing();
    // The end message carries only a code, so the file named in the error has to come from the
    // last progress report.
    if (c.item != nullptr) {
      send(WorkerProgress{"game", report(ProgressPhase::Verifying, 0.5, 0, 0, c.item)});
    }
    send(WorkerDone{c.code});
    app.pump();
    EXPECT_EQ(host_.errors, std::vector<std::string>{c.message}) << c.code.text();
    EXPECT_EQ(app.should_close(), c.closes) << c.code.text();
    if (!c.closes) {
      EXPECT_EQ(app.screen(), ScreenState::ChooseFolder) << c.code.text();
    }
    EXPECT_FALSE(app.running());
  }
}

TEST_F(WindowModel, ElevatedRestartQuestion) {
  const struct {
    bool ok;
    InstallResult recheck;  // the folder checked again before the restart
    bool elevation;
    bool elevated;
    bool closes;
  } cases[] = {
      {false, InstallResult::success(), true, false, false},  // Cancel
      {true, InstallResult::success(), true, true, true},     // restarted
      {true, InstallResult::success(), false, true, false},   // declined or failed
      {true, codes::kRootNotAFolder, true, false, false},     // no longer a valid folder
  };
  for (const auto& c : cases) {
    host_ = FakeHost{};
    host_.elevation_result = c.elevation;
    InstallerApp& app = installing();
    host_.answers = {c.ok};
    // Must be set after installing(): the Start click checks the folder too and would use up this
    // result, leaving the check before the restart to the "bad" rule.
    host_.validations = {c.recheck};
    send(WorkerDone{codes::kAccessDenied});
    app.pump();
    EXPECT_EQ(host_.questions,
              std::vector<std::string>{"Administrator rights are needed to install in this "
                                       "folder. Restart the installer as administrator?"});
    // Even a folder that fails the second check brings no error dialog, just the folder screen
    // again.
    EXPECT_TRUE(host_.errors.empty());
    EXPECT_EQ(host_.elevated_roots,
              c.elevated ? std::vector<std::string>{"/games/KST"} : std::vector<std::string>{});
    EXPECT_EQ(app.should_close(), c.closes);
    if (!c.closes) {
      EXPECT_EQ(app.screen(), ScreenState::ChooseFolder);
    }
  }
}

// A false return from close_request() means the window has to stay. Declining leaves the cancel
// flag alone; agreeing sets it, but the window waits for the worker's end message, and the
// cancelled code then closes it without an error.
TEST_F(WindowModel, StopQuestionAndTheCloseRequest) {
  InstallerApp& app = installing();
  host_.answers = {false};
  EXPECT_FALSE(app.close_request());
  EXPECT_EQ(host_.questions, std::vector<std::string>{"Would you stop install Kestrune?"});
  EXPECT_FALSE(host_.cancel->load());
  app.pump();
  EXPECT_FALSE(app.should_close());

  host_.answers = {true};
  app.click(Button::Cancel);
  EXPECT_TRUE(host_.cancel->load());
  EXPECT_TRUE(app.stop_requested());
  app.pump();
  EXPECT_FALSE(app.should_close());  // the worker is still stopping

  send(WorkerDone{codes::kCancelled});
  app.pump();
  EXPECT_TRUE(app.should_close());
  EXPECT_TRUE(host_.errors.empty());
}

// Having agreed to stop once, the user is not asked again: the second request is granted although
// the worker has not reported its end.
TEST_F(WindowModel, SecondCloseRequestAfterAStopClosesAtOnce) {
  InstallerApp& app = installing();
  host_.answers = {true};
  EXPECT_FALSE(app.close_request());
  EXPECT_TRUE(app.close_request());
  EXPECT_EQ(host_.questions.size(), 1u);
  EXPECT_TRUE(app.running());
}

TEST_F(WindowModel, CloseRequestWhenNothingRuns) {
  InstallerApp& app = open();
  EXPECT_TRUE(app.close_request());
  EXPECT_TRUE(host_.questions.empty());
}

TEST_F(WindowModel, SpeedSamplesFollowThePackageAndThePhase) {
  InstallerApp& app = installing();
  // Times are counted from the start of the test, not from the previous call, and each call
  // delivers its report with the clock already moved.
  auto at = [&](std::chrono::milliseconds t, const char* package, ProgressPhase phase,
                std::uint64_t bytes) {
    host_.clock = MonotonicTime(std::chrono::hours(1)) + t;
    send(WorkerProgress{package, report(phase, 0.5, bytes, 1 << 30)});
    app.pump();
  };
  const MonotonicTime t0(std::chrono::hours(1));
  at(0ms, "launcher", ProgressPhase::Downloading, 1000);
  at(500ms, "launcher", ProgressPhase::Downloading, 2000);
  EXPECT_EQ(app.download_speed(t0 + 900ms), std::nullopt);  // under a second of samples
  // Speed is the growth since the oldest sample divided by the time from that sample to the moment
  // asked about: 1000 bytes over 2 s is 500. Dividing by the 0.5 s between the samples would give
  // 2000.
  EXPECT_DOUBLE_EQ(*app.download_speed(t0 + 2000ms), 500.0);

  at(1000ms, "launcher", ProgressPhase::Downloading, 1500);  // went backwards: start again
  EXPECT_EQ(app.speed_samples().size(), 1u);
  EXPECT_EQ(app.download_speed(t0 + 3000ms), std::nullopt);  // no growth is no speed

  // With the sample at 1000 ms there are eight by the end. The newest is at 8000 ms, so those at
  // 1000 and 2000 ms are dropped and 3000 to 8000 ms remain, six in all.
  for (int s = 2; s <= 8; ++s) at(s * 1000ms, "launcher", ProgressPhase::Downloading, s * 1000);
  // The oldest kept sample is at most 5 s older than the newest.
  EXPECT_EQ(app.speed_samples().front().at, t0 + 3000ms);
  EXPECT_EQ(app.speed_samples().size(), 6u);

  at(8500ms, "game", ProgressPhase::Downloading, 10);  // another package
  EXPECT_EQ(app.speed_samples().size(), 1u);
  at(9000ms, "game", ProgressPhase::Verifying, 10);  // not downloading: no samples
  EXPECT_TRUE(app.speed_samples().empty());
}

// The text is rebuilt once it is 250 ms old, from the latest report; until then new reports do not
// show, which keeps the figures from flickering.
TEST_F(WindowModel, StatusLineIsCachedForAQuarterSecond) {
  InstallerApp& app = installing();
  const MonotonicTime t0 = host_.clock;
  auto progress = [&](std::chrono::milliseconds t, double fraction, std::uint64_t done,
                      std::uint64_t total) {
    host_.clock = t0 + t;
    send(WorkerProgress{"game", report(ProgressPhase::Downloading, fraction, done, total)});
    app.pump();
  };
  progress(0ms, 0.45, 0, 0);
  EXPECT_EQ(app.status_line(), "45%   Downloading…");
  progress(100ms, 0.5, 1 << 20, 10 << 20);
  EXPECT_EQ(app.status_line(), "45%   Downloading…");  // cached
  host_.clock = t0 + 250ms;
  EXPECT_EQ(app.status_line(), "50%   1.0 MB / 10.0 MB");  // samples under 1 s: no speed
  // The oldest sample is the one at 0 ms with 0 bytes, so the speed is 3 / 2 = 1.5 MB/s, and 7 /
  // 1.5 = 4.67 s is shown as 5.
  progress(2000ms, 0.6, 3 << 20, 10 << 20);
  // 3 MB in 2 s; 7 MB left.
  EXPECT_EQ(app.status_line(), "60%   3.0 MB / 10.0 MB   1.5 MB/s   5 s left");
  // Only 100 ms have passed, so it is the language change that discards the cached text. The speed
  // is worked out anew for the present moment: 3 MB over 2.1 s is 1.43, shown as 1.4.
  host_.clock = t0 + 2100ms;
  app.set_language(false);
  EXPECT_EQ(app.status_line(), "%60   3.0 MB / 10.0 MB   1.4 MB/s   5 sn kaldı");
}

TEST_F(WindowModel, RedrawsWhileRunningAndForTheSlideshow) {
  InstallerApp& app = open();
  EXPECT_EQ(app.next_redraw(), std::nullopt);
  app.click(Button::Install);
  app.click(Button::Start);
  const MonotonicTime t0 = host_.clock;
  EXPECT_EQ(app.next_redraw(), t0 + 250ms);
  // A new wall clock value must not change the slide on show; it is read when the next slide is
  // chosen, 5 s after the first.
  host_.wall = 1;
  host_.clock = t0 + 4999ms;
  EXPECT_EQ(app.current_slide(), slide_index(12345));
  // The status tick would come at 5249 ms, so the slide's wake-up wins. It is set 5 ms past the
  // change at 5000 ms, so the new slide is already due when the window draws.
  EXPECT_EQ(app.next_redraw(), t0 + 5005ms);  // the slide is due before the status tick
  host_.clock = t0 + 5000ms;
  EXPECT_EQ(app.current_slide(), slide_index(1));
  // The next slide is now about 5 s away, so the status tick 250 ms ahead comes first again.
  EXPECT_EQ(app.next_redraw(), t0 + 5250ms);
}

TEST(WorkerThread, ForwardsReportsAndEndsWithDone) {
  auto channel = std::make_shared<WorkerChannel>();
  auto cancel = std::make_shared<CancelFlag>(true);
  int repaints = 0;
  // The install function has finished when run_worker() returns, so the messages can be read
  // without waiting. The flag is already set to show that it is handed through; stopping is up to
  // the install function.
  run_worker(
      "/r", channel, cancel, [&] { ++repaints; },
      [](const std::string& root, const ProgressSink& sink, const CancelFlag& flag) {
        EXPECT_EQ(root, "/r");
        EXPECT_TRUE(flag.load());
        sink("launcher", report(ProgressPhase::Preparing, 0));
        sink("game", report(ProgressPhase::Finishing, 1));
        return InstallResult(codes::kCancelled);
      });
  std::vector<WorkerMessage> messages = channel->receive_all();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<WorkerProgress>(messages[1]).package, "game");
  EXPECT_EQ(std::get<WorkerDone>(messages[2]).result, codes::kCancelled);
  // One repaint for each message, the end included; without it a window waiting for events would
  // not notice the message.
  EXPECT_EQ(repaints, 3);
  EXPECT_TRUE(channel->receive_all().empty());

  channel->close_receiver();  // the window is gone: sends are dropped
  channel->send(WorkerDone{});
  EXPECT_TRUE(channel->receive_all().empty());
}

// The window closes only after waiting for its worker: an attempt that ended by itself is joined
// when the next one starts, and one still running is asked to stop and waited for.
TEST(WorkerThread, IsJoinedAndAskedToStopBeforeTheWindowGoes) {
  auto channel = std::make_shared<WorkerChannel>();
  // Atomic because the attempts run on the worker's thread while the test reads them.
  std::atomic<int> attempts_ended = 0;
  std::atomic<bool> second_running = false;
  const InstallFunction ends_at_once = [&](const std::string&, const ProgressSink&,
                                           const CancelFlag&) {
    ++attempts_ended;
    return InstallResult();
  };
  const InstallFunction runs_until_stopped = [&](const std::string&, const ProgressSink&,
                                                 const CancelFlag& flag) {
    // Set before the loop, so the test can wait until this attempt really runs before it asks for
    // the stop.
    second_running = true;
    while (!flag.load()) std::this_thread::yield();
    ++attempts_ended;
    return InstallResult();
  };
  // Declared after the counters and functions that the attempts use by reference, so those outlive
  // it.
  WorkerThread worker;
  worker.start("/r", channel, std::make_shared<CancelFlag>(false), {}, ends_at_once);
  auto cancel = std::make_shared<CancelFlag>(false);
  // Must not return before the first attempt's thread is joined, which is why the count can be
  // checked right after it with no waiting.
  worker.start("/r", channel, cancel, {}, runs_until_stopped);
  EXPECT_EQ(attempts_ended.load(), 1) << "the first attempt was not waited for";
  while (!second_running.load()) std::this_thread::yield();
  // Sets the flag given to the latest start() and then waits. Without the flag the attempt would
  // loop forever and the join would never return.
  worker.stop_and_join();
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(attempts_ended.load(), 2);
  std::vector<WorkerMessage> messages = channel->receive_all();
  // Both attempts share the channel and report no progress, so each leaves just its end message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WorkerDone>(messages[1]));
  worker.stop_and_join();  // nothing runs: returns at once
}

}  // namespace
}  // namespace kvn::installer
