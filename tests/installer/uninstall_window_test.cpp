// The uninstaller as the "Uninstall Kestrune" desktop entry starts it (Terminal=false): with no
// terminal to ask in, its question comes in a small window of its own under Xvfb, answered by
// taps as a touch screen gives them: the pointer arrives from outside the window, presses and
// releases at once, and nothing follows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "build_paths.h"
#include "child.h"
#include "screen_image.h"
#include "temp_dir.h"
#include "virtual_display.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kShots = std::string(binary_dir()) + "/window-shots";
// How often a test looks at the window while it waits for it to be drawn, and for how many
// looks (a minute) before it gives up.
constexpr auto kLookInterval = 50ms;
constexpr int kDrawLooks = 1200;
const std::vector<std::string> kOwned = {
    "objects",           "packages",         "state", "KestruneLauncher.exe",
    "KST-Uninstall.exe", ".kst-install.json"};

// Whether every pixel has the first one's colour: a window before its first frame.
bool one_colour(const Image& image) {
  const auto first = image.rgb.begin();
  for (std::size_t i = Image::kChannels; i < image.rgb.size(); i += Image::kChannels) {
    if (!std::equal(first, first + Image::kChannels, first + static_cast<std::ptrdiff_t>(i)))
      return false;
  }
  return true;
}

// The window's geometry on the screen.
struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
};

class UninstallWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    stdfs::create_directories(kShots);
    home_ = dir_ / "home";
    root_ = dir_ / "Games/KST";
    stdfs::create_directories(home_);
    // An installation as far as the uninstaller looks: the marker, the uninstaller copy, and
    // the owned items the removal deletes.
    write_text(root_ + "/objects/ab/abcdef", "object");
    write_text(root_ + "/packages/game/1/Game.exe", "game");
    write_text(root_ + "/state/lock", "");
    write_text(root_ + "/KestruneLauncher.exe", "launcher");
    write_text(root_ + "/.kst-install.json",
               R"({"product":"kestrune-install-v1","root":")" + root_ + R"(","version":"1.0.27"})");
    stdfs::copy_file(setup_program(), root_ + "/KST-Uninstall.exe");
  }

  // Starts the uninstaller with no terminal (standard input from /dev/null) on the test's
  // display; its window must appear.
  bool start(bool english) {
    std::vector<std::string> a{root_ + "/KST-Uninstall.exe"};
    if (!english) a.push_back("--lang=tr");
    // Under the sanitizers a window of the X and OpenGL libraries leaves a few small allocations
    // of theirs unfreed at exit, which leak checking would turn into a failed exit code: the
    // uninstaller is checked for everything but leaks. Only sanitizer builds read the variable.
    uninstaller_ = std::make_unique<RunningChild>(
        a, ChildOptions()
               .set("HOME", home_)
               .set("DISPLAY", display_.name())
               .set("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
               .unset("XDG_*")
               .unset("WAYLAND_DISPLAY")
               .streams(Stream::File, Stream::File, dir_ / "uninstall.log"));
    if (!uninstaller_->started()) return false;
    window_ = Geometry{};
    return find_window();
  }

  // Waits for the window to show, one other than the window found last. The X server may give a
  // new window the number of one gone before, so a new window is told by its place and size.
  bool find_window() {
    for (int i = 0; i < 300; ++i) {
      std::istringstream lines(display_.run(
          "xdotool search --onlyvisible --name '^Kestrune Installer$' getwindowgeometry --shell"));
      Geometry found;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("X=")) found.x = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) found.y = std::stoi(line.substr(2));
        if (line.starts_with("WIDTH=")) found.width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT=")) found.height = std::stoi(line.substr(7));
      }
      if (found.x >= 0 && found.y >= 0 && found.width > 0 &&
          (found.x != window_.x || found.y != window_.y || found.width != window_.width ||
           found.height != window_.height)) {
        window_ = found;
        return drawn();
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The exit code once the uninstaller ends within a minute; nothing (and it is killed) else.
  std::optional<int> wait_exit() {
    const std::optional<int> code = uninstaller_->wait_for(std::chrono::minutes(1));
    uninstaller_.reset();
    return code;
  }

  // The buttons sit at the box's bottom right, OK then Cancel, 72 x 21 points each with 8
  // between, inside a margin of 14 across and 12 down.
  std::pair<int, int> ok_button() const {
    return {window_.x + window_.width - 14 - 72 - 8 - 36, window_.y + window_.height - 12 - 10};
  }
  std::pair<int, int> cancel_button() const {
    return {window_.x + window_.width - 14 - 36, window_.y + window_.height - 12 - 10};
  }

  // A tap: the pointer rests far from the window, then arrives and clicks in one go.
  void tap(std::pair<int, int> at) {
    display_.run("xdotool mousemove 1 1");
    std::this_thread::sleep_for(200ms);
    display_.run("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
                 " click 1");
  }

  Image screenshot() {
    return display_.capture({window_.x, window_.y, window_.width, window_.height});
  }

  // Waits until the window shows its text: a shown window may not have drawn its first frame yet,
  // and on a busy machine its first frames come late. Drawn is more than one colour, and the same
  // in two looks in a row (a frame may be on its way while the first look is taken).
  bool drawn() {
    Image last;
    for (int look = 0; look < kDrawLooks; ++look) {
      Image now = screenshot();
      if (!now.empty() && !one_colour(now) && !last.empty() &&
          count_differing(now, {0, 0, now.width, now.height}, last, 0, 0) == 0) {
        shown_ = std::move(now);
        return true;
      }
      last = std::move(now);
      std::this_thread::sleep_for(kLookInterval);
    }
    return false;
  }

  std::vector<std::string> owned_present() const {
    std::vector<std::string> present;
    for (const std::string& name : kOwned) {
      if (stdfs::exists(root_ + "/" + name)) present.push_back(name);
    }
    return present;
  }

  TempDir dir_;
  VirtualDisplay display_;
  std::string home_;
  std::string root_;
  std::unique_ptr<RunningChild> uninstaller_;  // killed, if still running, when the test ends
  Geometry window_;
  Image shown_;  // the window as drawn() last saw it
};

class UninstallWindow : public UninstallWindowTest,
                        public ::testing::WithParamInterface<std::string> {};

TEST_P(UninstallWindow, TapOnCancelKeepsEverythingTapOnOkRemovesIt) {
  const bool english = GetParam() == "en";
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(start(english)) << read_text(dir_ / "uninstall.log");
    tap(cancel_button());
    EXPECT_EQ(wait_exit(), std::optional<int>(0)) << "round " << round;
    EXPECT_EQ(owned_present(), kOwned);
  }
  ASSERT_TRUE(start(english)) << read_text(dir_ / "uninstall.log");
  tap(ok_button());
  EXPECT_EQ(wait_exit(), std::optional<int>(0)) << read_text(dir_ / "uninstall.log");
  for (int i = 0; i < 300 && stdfs::exists(root_); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stdfs::exists(root_));
}

INSTANTIATE_TEST_SUITE_P(Languages, UninstallWindow, ::testing::Values("en", "tr"),
                         [](const auto& info) { return info.param; });

// A refusal is told in the same kind of window: the player's launcher runs, so after OK the
// uninstaller says Kestrune could not be removed, and its OK ends it with the refusal's code.
TEST_F(UninstallWindowTest, ARefusalIsToldInAWindowToo) {
  const std::string launcher = root_ + "/KestruneLauncher.exe";
  stdfs::remove(launcher);
  stdfs::copy_file("/bin/sleep", launcher);
  stdfs::permissions(launcher, stdfs::perms::owner_all);
  std::optional<RunningChild> running(std::in_place, std::vector<std::string>{launcher, "120"},
                                      ChildOptions().streams(Stream::Discard, Stream::Discard));
  ASSERT_TRUE(running->started());
  ASSERT_TRUE(start(true)) << read_text(dir_ / "uninstall.log");
  tap(ok_button());
  // The message is longer than the question, so its window is taller.
  const bool told = find_window();
  if (told) {
    EXPECT_TRUE(write_png(shown_, kShots + "/uninstall-refused-en.png"));
    tap(cancel_button());  // the one OK button sits where Cancel sits in a question
  }
  const std::optional<int> code = wait_exit();
  running.reset();
  ASSERT_TRUE(told) << "no message; " << read_text(dir_ / "uninstall.log");
  EXPECT_EQ(code, std::optional<int>(222));
  EXPECT_EQ(owned_present(), kOwned);
}

// The Turkish window says the same with other words, its buttons included (Tamam, İptal).
TEST_F(UninstallWindowTest, TurkishButtonsAreTurkish) {
  std::map<std::string, Image> shots;
  for (const std::string language : {"en", "tr"}) {
    ASSERT_TRUE(start(language == "en")) << read_text(dir_ / "uninstall.log");
    shots[language] = shown_;
    EXPECT_TRUE(write_png(shown_, kShots + "/uninstall-question-" + language + ".png"));
    tap(cancel_button());
    EXPECT_EQ(wait_exit(), std::optional<int>(0));
  }
  EXPECT_EQ(owned_present(), kOwned);
  const Image& en = shots["en"];
  ASSERT_EQ(en.width, shots["tr"].width);
  ASSERT_EQ(en.height, shots["tr"].height);
  // The button row: 14 points from the right, 12 from the bottom, two buttons and the gap.
  const Box buttons{en.width - 14 - 152, en.height - 12 - 21, 152, 21};
  const long differing = count_differing(en, buttons, shots["tr"], buttons.left, buttons.top);
  ASSERT_GE(differing, 0);
  EXPECT_GT(differing, 50) << "the buttons read the same in both languages";
}

}  // namespace
}  // namespace kvn::test
