// The real installer window under Xvfb: the end-to-end variant of the setup program installs
// from the loopback nginx with --start, the test looks at the screen through its own X
// connection and clicks with xdotool, as a player would. Every step waits for what the window
// shows, never for a time: a busy machine draws late, not differently.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "build_paths.h"
#include "child.h"
#include "child_report.h"
#include "screen_image.h"
#include "temp_dir.h"
#include "update_server.h"
#include "virtual_display.h"

namespace kvn::test {
namespace {

// The window's program now ends in order (its worker joined, main returns), so a sanitized build
// runs LeakSanitizer at exit, which reports allocations the X and OpenGL libraries keep until
// then. The programs these tests start skip only that check; every other sanitizer check stays on.
[[maybe_unused]] const bool kStartedProgramsSkipLeakCheck = [] {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  return true;
}();

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The Windows step runs this program against the Windows setup program under wine: it names that
// program and the Windows build folder, whose content server the program was built for.
const char* const kWineSetup = std::getenv("KST_WINE_SETUP");
// Wine has no PowerShell: the stand-in of the wine end-to-end script answers for it.
const char* const kWinePowershell = std::getenv("KST_WINE_POWERSHELL");
// The desktop shell's stand-in for the Windows program (tests/launcher-core/shell_standin.cpp).
const char* const kWineShell = std::getenv("KST_WINE_SHELL");
// What Windows does to the window from outside (window_probe.cpp), and the program of the message
// boxes' owner (dialogs_test.cpp), which wine shows only on a display.
const char* const kWineProbe = std::getenv("KST_WINE_PROBE");
const char* const kWineDialogs = std::getenv("KST_WINE_DIALOGS");
const std::string kBuild =
    std::getenv("KST_WINE_BUILD") != nullptr ? std::getenv("KST_WINE_BUILD") : binary_dir();
const std::string kAssets = std::string(source_dir()) + "/kvn-installer/assets";
const std::string kFixture = std::string(source_dir()) + "/tests/fixtures/setup-release.sh";
const std::string kShots = kBuild + "/window-shots";
const std::string kWinePrefix = kBuild + "/wine-prefix-window";
const std::string kContent = kBuild + "/setup-content";
// While one of them exists the content server paces the packs, each slice of a response anew
// (tests/fixtures/content-server.sh): slow-packs brings a download's first chunks within seconds
// and keeps it running for long after, held-packs all but stops it, begun-packs brings a
// download's first chunks at once and then holds it. Without them a download under way
// finishes at full speed.
const std::string kSlowPacks = kContent + "/server/slow-packs";
const std::string kHeldPacks = kContent + "/server/held-packs";
const std::string kBegunPacks = kContent + "/server/begun-packs";
enum class Packs { Fast, Slow, Held, Begun };

// How long a step waits for the window to show what it looks for, and how often it looks: often
// enough to see a state within a frame or two of the window drawing it, seldom enough to leave
// the machine to the window and the X server.
constexpr auto kScreenWait = 60s;
constexpr auto kLookInterval = 20ms;

// A spot of the window, in points.
struct Point {
  int left = 0;
  int top = 0;
};

// The window's image buttons: the top-left corner of each, in points, and the name its pictures
// begin with (<art>_normal.png, <art>_press.png).
struct ImageButton {
  const char* art;
  Point at;
};
constexpr ImageButton kInstallButton{"install", {345, 390}};
constexpr ImageButton kStartButton{"start", {345, 390}};
constexpr ImageButton kCancelButton{"cancel", {413, 390}};
constexpr ImageButton kSearchButton{"search", {413, 349}};
constexpr ImageButton kOkButton{"ok", {373, 212}};
// The buttons' pictures are 61 x 35 points; a tap or a click lands in the middle.
constexpr int kButtonWidth = 61;
constexpr int kButtonHeight = 35;

// The language toggle: its two labels and the region it is drawn in.
constexpr Point kEnglishLabel{453, 327};
constexpr Point kTurkishLabel{474, 327};
constexpr Box kToggle{430, 318, 60, 20};

// The backgrounds' bare top, which tells the welcome and the folder screen; the slide covers the
// installing screen's.
constexpr Box kScreenTop{0, 0, 500, 300};
// Bare background on the installing and the done screen, left of their lines.
constexpr Box kInstallingMargin{0, 317, 38, 133};
// The folder screen's folder field.
constexpr Box kFolderField{34, 360, 372, 17};
// The done screen's banner up to the ok button, which sits on its right end.
constexpr Box kBanner{55, 199, 300, 59};
// The progress bar, its picture revealed from the left.
constexpr Box kBar{40, 365, 421, 18};
// While the packs download the bar fills up to 80 % of its width (checking and placing the files
// fill the rest): a bar past its first 20 points and short of that share shows a download under
// way, the game's, since the launcher's few bytes take its bar to 80 % at once.
constexpr int kBarUnderWay = 20;
// A bar past its first 2 points has begun to grow: a download's first chunks take it there.
constexpr int kBarBegun = 2;
constexpr int kBarDownloadShare = kBar.width * 8 / 10;
// The status line under the bar.
constexpr Box kStatusLine{40, 384, 421, 17};

// The dialogs' buttons (tests drive them by their face colour): 72 points wide, 8 between OK
// and Cancel, the face rgb(89, 33, 8) and, under the pointer or pressed, rgb(128, 51, 13).
constexpr int kDialogButtonWidth = 72;
constexpr int kDialogButtonGap = 8;
constexpr Rgb kDialogButtonFace{89, 33, 8};
constexpr Rgb kDialogButtonLit{128, 51, 13};
// The buttons a dialog shows: a message OK alone; a question, and the folder picker, OK and then
// Cancel.
enum class DialogButtons { Ok, OkCancel };
enum class Answer { Ok, Cancel };

// Channels that differ by more than this count as differing in the scaled comparisons: a quarter
// of the range, as ImageMagick's -fuzz 25% counts them.
constexpr int kQuarterOfRange = 255 / 4;

// Output of a shell command, blanks at the end removed.
std::string shell(const std::string& command) {
  return shell_output(command);
}

// This environment without the display and profile variables, plus `extra` ("NAME=value"). Nor
// the variables by which sudo and pkexec name who started a program: the launcher then starts as
// the test runs, however the tests were started.
ChildOptions environment(const std::vector<std::string>& extra) {
  ChildOptions options;
  options.removed_environment = {"HOME",   "XDG_*",     "DISPLAY", "WAYLAND_DISPLAY",
                                 "SUDO_*", "PKEXEC_UID"};
  for (const std::string& e : extra) {
    const std::size_t eq = e.find('=');
    options.environment.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return options;
}

using Child = std::unique_ptr<RunningChild>;

// Starts `argv` with `options`, standard output and error into `output`; nothing when it does not
// start.
Child spawn(const std::vector<std::string>& argv, ChildOptions options, const std::string& output) {
  options.output = Stream::File;
  options.errors = Stream::File;
  options.output_file = output;
  Child child = std::make_unique<RunningChild>(argv, options);
  if (!child->started()) return nullptr;
  return child;
}

// The exit code once the process ends within `limit`; nothing (and the process killed) else.
std::optional<int> wait_exit(const Child& child, std::chrono::seconds limit) {
  const std::optional<int> code = child->wait_for(limit);
  if (!code) {
    child->signal(SIGKILL);
    child->wait();
  }
  return code;
}

class WindowOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system((kFixture + " reset " + kBuild).c_str()), 0);
    pace_packs(Packs::Fast);
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    home_ = dir_ / "home";
    root_ = dir_ / "Games/KST";
    stdfs::create_directories(home_);
    stdfs::create_directories(kShots);
  }

  void TearDown() override { pace_packs(Packs::Fast); }

  // The pace of the packs from the next slice on. The new pace's file is made before the other
  // goes, so that no slice between them comes at full speed.
  static void pace_packs(Packs pace) {
    if (pace == Packs::Slow) std::ofstream(kSlowPacks).put('\n');
    if (pace == Packs::Held) std::ofstream(kHeldPacks).put('\n');
    if (pace == Packs::Begun) std::ofstream(kBegunPacks).put('\n');
    if (pace != Packs::Slow) stdfs::remove(kSlowPacks);
    if (pace != Packs::Held) stdfs::remove(kHeldPacks);
    if (pace != Packs::Begun) stdfs::remove(kBegunPacks);
  }

  // Starts the setup program on the test's display with `args`; the window must appear.
  Child start_setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{setup_e2e_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child setup = spawn(argv, environment({"HOME=" + home_, "DISPLAY=" + display_.name()}),
                        dir_ / "setup.log");
    if (!setup) return setup;
    std::optional<std::pair<int, int>> found = find_window();
    if (!found) return nullptr;
    window_ = *found;
    return setup;
  }

  // Looks at the window until `seen` holds for what it shows, for at most kScreenWait, and gives
  // that picture; nothing when no look showed it. The last look is kept as `keep` when one is
  // named (the shots are the pictures in docs/), else in the shots folder when the wait failed.
  std::optional<Image> wait_for(const std::function<bool(const Image&)>& seen,
                                const std::string& keep = {}) {
    const auto until = std::chrono::steady_clock::now() + kScreenWait;
    Image shot;
    for (;;) {
      shot = screenshot();
      if (seen(shot)) break;
      if (std::chrono::steady_clock::now() > until) {
        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::replace(name.begin(), name.end(), '/', '-');
        const std::string unseen = !keep.empty() ? keep : kShots + "/unseen-" + name + ".png";
        write_png(shot, unseen);
        std::printf("the window did not show what was waited for; its last look: %s\n",
                    unseen.c_str());
        return std::nullopt;
      }
      std::this_thread::sleep_for(kLookInterval);
    }
    if (!keep.empty()) {
      EXPECT_TRUE(write_png(shot, keep)) << keep;
    }
    return shot;
  }
  // The window's pixels.
  Image screenshot() {
    return display_.capture({window_.first, window_.second, size_.first, size_.second});
  }
  // One of the window's images, read once.
  static const Image& asset(const std::string& name) {
    static std::map<std::string, Image> read;
    auto [at, added] = read.try_emplace(name);
    if (added) at->second = read_png(kAssets + "/" + name + ".png");
    return at->second;
  }
  // Pixels of the region `box` that differ between two pictures of the window's size.
  static long differing_region(const Image& a, const Image& b, const Box& box) {
    return count_differing(a, box, b, box.left, box.top);
  }
  // Whether the region `box` of the shot is that region of the background `background`.
  static bool shows_background(const Image& shot, const std::string& background, const Box& box) {
    return differing_region(shot, asset(background), box) == 0;
  }
  // Pixels of the window's region at `at` that differ from the image `art`, or from its left
  // `width` columns.
  static long differing_pixels(const Image& shot, Point at, const std::string& art, int width = 0) {
    const Image& image = asset(art);
    const Box box{at.left, at.top, width > 0 ? width : image.width, image.height};
    return count_differing(shot, box, image, 0, 0);
  }

  std::string x(const std::string& command) {
    return shell("DISPLAY=" + display_.name() + " " + command + " 2>/dev/null");
  }
  // The window's top-left corner on the screen, once it is shown (it is placed before that); its
  // size goes to size_.
  std::optional<std::pair<int, int>> find_window(int tenths = 200) {
    for (int i = 0; i < tenths; ++i) {
      std::istringstream geometry(x(
          "xdotool search --onlyvisible --name '^Kestrune Installer$' getwindowgeometry --shell"));
      int wx = -1, wy = -1, width = 0, height = 0;
      for (std::string line; std::getline(geometry, line);) {
        if (line.starts_with("X=")) wx = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) wy = std::stoi(line.substr(2));
        if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
      }
      if (wx >= 0 && wy >= 0) {
        size_ = std::make_pair(width, height);
        return std::make_pair(wx, wy);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // The screen position of the window's point `at`.
  std::string on_screen(Point at) {
    return std::to_string(window_.first + std::lround(at.left * scale_)) + " " +
           std::to_string(window_.second + std::lround(at.top * scale_));
  }
  static Box button_box(const ImageButton& button) {
    return {button.at.left, button.at.top, kButtonWidth, kButtonHeight};
  }
  static Point middle_of(const ImageButton& button) {
    return {button.at.left + kButtonWidth / 2, button.at.top + kButtonHeight / 2};
  }
  // A player's click on an enabled button at 100 %: the pointer comes to it, the button goes
  // down and stays down until the window shows it pressed, then comes up.
  void click(const ImageButton& button) {
    x("xdotool mousemove " + on_screen(middle_of(button)));
    x("xdotool mousedown 1");
    const bool pressed =
        wait_for([&](const Image& shot) {
          return differing_pixels(shot, button.at, std::string(button.art) + "_press") == 0;
        }).has_value();
    x("xdotool mouseup 1");
    EXPECT_TRUE(pressed) << button.art << " not shown pressed";
  }
  // A tap as a touch screen, a pen or a remote desktop gives it: the pointer comes from outside
  // the window to the point and presses and releases at once, and nothing follows. The window
  // takes its input in order, so it sees the pointer leave before the tap, however late it looks.
  void tap(Point at) { x("xdotool mousemove 0 0 mousemove " + on_screen(at) + " click 1"); }
  void tap(const ImageButton& button) { tap(middle_of(button)); }
  // Where a dialog's buttons are, once it is drawn in full (an auto-sized box is laid out a frame
  // before it shows) with none of them under the pointer, which lights it: the box of their face
  // colour, as wide as `buttons` make it.
  std::optional<Box> dialog_buttons(const Image& shot, DialogButtons buttons) const {
    if (box_of_colour(shot, kDialogButtonLit)) return std::nullopt;
    const std::optional<Box> box = box_of_colour(shot, kDialogButtonFace);
    const auto px = [&](int points) { return static_cast<int>(std::lround(points * scale_)); };
    const int width = buttons == DialogButtons::Ok
                          ? px(kDialogButtonWidth)
                          : 2 * px(kDialogButtonWidth) + px(kDialogButtonGap);
    if (!box || box->width != width) return std::nullopt;
    return box;
  }
  // Taps a button of the dialog the window shows, found by the buttons' colour.
  void tap_dialog(DialogButtons buttons, Answer answer) {
    x("xdotool mousemove 0 0");
    std::optional<Box> box;
    ASSERT_TRUE(wait_for([&](const Image& shot) {
      box = dialog_buttons(shot, buttons);
      return box.has_value();
    })) << "no dialog with its buttons";
    // OK is the left one, Cancel the right one.
    const int at = buttons == DialogButtons::Ok ? box->left + box->width / 2
                   : answer == Answer::Ok       ? box->left + box->width / 4
                                                : box->left + 3 * box->width / 4;
    x("xdotool mousemove " + std::to_string(window_.first + at) + " " +
      std::to_string(window_.second + box->top + box->height / 2) + " click 1");
  }
  void key(const std::string& name) { x("xdotool key " + name); }
  // The done screen's cancel is drawn but disabled: a tap on it must do nothing. The window takes
  // its input in order, a press or release a frame, so once a language label tapped after it has
  // switched the language, the tap on cancel has been through the window, which must still be
  // open and on the done screen, with no dialog. `done` is the done screen before the taps.
  bool cancel_does_nothing(const Child& setup, const Image& done, bool english) {
    tap(kCancelButton);
    tap(english ? kTurkishLabel : kEnglishLabel);
    return wait_for([&](const Image& shot) {
             return !setup->running() ||
                    (on_done_screen(shot) && differing_region(shot, done, kToggle) > 0);
           }) &&
           setup->running();
  }
  // The region `points` in the window's pixels.
  Box pixels(const Box& points) const {
    const auto px = [&](int p) { return static_cast<int>(std::lround(p * scale_)); };
    return {px(points.left), px(points.top), px(points.width), px(points.height)};
  }
  // A picture of the download under way, as `under_way` tells it, with the status line saying
  // so too. The line is rebuilt at most every quarter of a second, so the first picture of the
  // bar under way may still show the line from before; its next change has caught up.
  std::optional<Image> wait_for_download_shown(const std::function<bool(const Image&)>& under_way,
                                               const std::string& keep) {
    const std::optional<Image> moved = wait_for(under_way);
    if (!moved) return moved;
    const Box line = pixels(kStatusLine);
    return wait_for(
        [&](const Image& shot) {
          return under_way(shot) && count_differing(shot, line, *moved, line.left, line.top) > 0;
        },
        keep);
  }
  // Share of the pixels of the region `points` of `shot` (in points) that differ by more than a
  // quarter of the range from that region of `reference`, an image of the window at 100 % (or
  // an image of it placed at `from`), scaled by scale_ pixel for pixel.
  double scaled_difference(const Image& shot, const Image& reference, const Box& points,
                           Point from = {}) const {
    const auto px = [&](int p) { return static_cast<int>(std::lround(p * scale_)); };
    const Image expected = sample(
        reference, {points.left - from.left, points.top - from.top, points.width, points.height},
        px(points.width), px(points.height));
    // A region that ends at the window's edge may round to a pixel past it, which is left out.
    const Box in_shot{px(points.left), px(points.top),
                      std::min(expected.width, shot.width - px(points.left)),
                      std::min(expected.height, shot.height - px(points.top))};
    const long differing = count_differing(shot, in_shot, expected, 0, 0, kQuarterOfRange);
    if (differing < 0) return 1.0;
    return static_cast<double>(differing) / (expected.width * expected.height);
  }
  // The region shows the image `art`, scaled, but for the edges of its scaled pixels.
  bool shows_scaled(const Image& shot, const std::string& art, const Box& points,
                    Point from = {}) const {
    return scaled_difference(shot, asset(art), points, from) < kScaledEdges;
  }
  // Nearest-neighbour scaling by 1.5 and the window's own rounding of each edge to a whole pixel
  // may pick a neighbouring source pixel at an edge: 3.6 % of the banner's pixels, which is full
  // of detail, about 1 % of a whole screen; the banner 3 pixels off differs in 20 %.
  static constexpr double kScaledEdges = 0.05;
  // The screen the shot shows, told by the backgrounds' bare parts.
  static bool on_welcome(const Image& shot) { return shows_background(shot, "bg_1", kScreenTop); }
  static bool on_folder_screen(const Image& shot) {
    return shows_background(shot, "bg_2", kScreenTop);
  }
  static bool on_done_screen(const Image& shot) {
    return differing_pixels(shot, {kBanner.left, kBanner.top}, "install_complete", kBanner.width) ==
           0;
  }
  // The slide covers the top; the left margin below it is bare background.
  static bool on_installing_screen(const Image& shot) {
    return shows_background(shot, "bg_3", kInstallingMargin) &&
           !shows_background(shot, "bg_3", kScreenTop) && !on_done_screen(shot);
  }
  // The scaled installing screen, and its bar showing a download under way.
  bool on_scaled_installing_screen(const Image& shot) const {
    return shows_scaled(shot, "bg_3", kInstallingMargin) && !shows_scaled(shot, "bg_3", kScreenTop);
  }
  bool scaled_bar_reaches(const Image& shot, int width) const {
    return shows_scaled(shot, "install_bar", {kBar.left, kBar.top, width, kBar.height},
                        {kBar.left, kBar.top});
  }
  bool scaled_download_under_way(const Image& shot) const {
    return on_scaled_installing_screen(shot) && scaled_bar_reaches(shot, kBarUnderWay) &&
           !scaled_bar_reaches(shot, kBarDownloadShare);
  }
  // The bar shows at least its first `width` points.
  static bool bar_reaches(const Image& shot, int width) {
    return differing_pixels(shot, {kBar.left, kBar.top}, "install_bar", width) == 0;
  }
  // The bar has begun to grow during the download: what a held pace shows within seconds.
  static bool download_begun(const Image& shot) {
    return on_installing_screen(shot) && bar_reaches(shot, kBarBegun) &&
           !bar_reaches(shot, kBarDownloadShare);
  }
  void expect_installed(const std::string& package, int version, const std::string& source) {
    EXPECT_EQ(tree_digests(root_ + "/packages/" + package + "/" + std::to_string(version)),
              tree_digests(kContent + "/" + source))
        << package << " " << version;
  }

  TempDir dir_;
  VirtualDisplay display_;
  std::string home_;
  std::string root_;
  std::pair<int, int> window_;
  std::pair<int, int> size_{500, 450};
  // Pixels per point of the window under test: the display's content scale.
  double scale_ = 1.0;
};

TEST_F(WindowOnXvfb, InstallsAtOnceShowsTheDoneScreenAndOkStartsTheLauncher) {
  const Child setup =
      spawn({setup_e2e_program(), "--start", "--root", root_},
            environment({"HOME=" + home_, "DISPLAY=" + display_.name()}), dir_ / "setup.log");
  ASSERT_TRUE(setup);
  auto found = find_window();
  ASSERT_TRUE(found) << read_text(dir_ / "setup.log");
  window_ = *found;
  // Centred on the 1024 x 768 screen.
  EXPECT_EQ(window_, std::make_pair(262, 159));

  // The done screen: the banner and a full bar, pixel for pixel as their images.
  const std::optional<Image> done = wait_for(on_done_screen, kShots + "/done-at-once.png");
  ASSERT_TRUE(done) << "no done screen; " << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(*done, {kBar.left, kBar.top}, "install_bar"), 0);
  EXPECT_EQ(differing_pixels(*done, kOkButton.at, "ok_normal"), 0);
  EXPECT_TRUE(stdfs::exists(root_ + "/KestruneLauncher.exe"));

  ASSERT_TRUE(cancel_does_nothing(setup, *done, true))
      << "the disabled cancel closed the window or asked";

  click(kOkButton);
  const std::optional<int> code = wait_exit(setup, 30s);
  ASSERT_TRUE(code.has_value()) << "the window did not close";
  EXPECT_EQ(*code, 0);
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_text(home_ + "/launcher-started"), root_ + "\n");
}

TEST_F(WindowOnXvfb, TurkishSaysTheSameInOtherWords) {
  // A folder that is not empty: the install stops at once with a message, which stays until it
  // is answered, the same picture in each language but for its words.
  stdfs::create_directories(root_);
  std::ofstream(root_ + "/notes.txt") << "mine\n";
  std::map<std::string, Image> shots;
  for (const std::string language : {"en", "tr"}) {
    std::vector<std::string> args{"--start", "--root", root_};
    if (language == "tr") args.push_back("--lang=tr");
    const Child setup = start_setup(args);
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    // The pointer off the window: no button of the message is lit in the pictures.
    x("xdotool mousemove 0 0");
    // The message dims the screen under it; the picture is kept once its box is drawn.
    const std::optional<Image> message = wait_for(
        [&](const Image& shot) {
          return !on_installing_screen(shot) &&
                 !shows_background(shot, "bg_3", kInstallingMargin) &&
                 differing_region(shot, asset("bg_2"), kScreenTop) > 100000 &&
                 dialog_buttons(shot, DialogButtons::Ok);
        },
        kShots + "/message-" + language + ".png");
    ASSERT_TRUE(message) << read_text(dir_ / "setup.log");
    shots[language] = *message;

    key("Return");
    ASSERT_TRUE(wait_for(on_folder_screen, kShots + "/folder-after-message-" + language + ".png"));
    click(kCancelButton);  // nothing running: the window closes
    EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
  }
  // The message box's words differ; the screen around it does not.
  EXPECT_GT(differing_region(shots["en"], shots["tr"], {60, 150, 380, 150}), 200);
  EXPECT_EQ(differing_region(shots["en"], shots["tr"], {0, 330, 38, 120}), 0);
  EXPECT_EQ(read_text(root_ + "/notes.txt"), "mine\n");
}

// The same paths in each language; their shots are the pictures of every screen in docs/.
class WindowInLanguage : public WindowOnXvfb, public ::testing::WithParamInterface<std::string> {
 protected:
  // The command line's language switch and the shot names' suffix.
  std::vector<std::string> with_language(std::vector<std::string> args) {
    if (GetParam() == "tr") args.push_back("--lang=tr");
    return args;
  }
  std::string shot(const std::string& screen) {
    return kShots + "/" + screen + "-" + GetParam() + ".png";
  }
};

TEST_P(WindowInLanguage, ThePlayersPathByClicks) {
  const Child setup = start_setup(with_language({"--root", root_}));
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  const std::optional<Image> welcome = wait_for(on_welcome, shot("welcome"));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(differing_pixels(*welcome, kInstallButton.at, "install_normal"), 0);
  EXPECT_EQ(differing_pixels(*welcome, kCancelButton.at, "cancel_normal"), 0);

  click(kInstallButton);
  const std::optional<Image> folder = wait_for(on_folder_screen, shot("folder"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(differing_pixels(*folder, kSearchButton.at, "search_normal"), 0);
  EXPECT_EQ(differing_pixels(*folder, kStartButton.at, "start_normal"), 0);
  // The folder field holds the folder of the command line: text is drawn over the field.
  EXPECT_GT(differing_region(*folder, asset("bg_2"), kFolderField), 0);

  click(kStartButton);  // keeping the folder
  ASSERT_TRUE(wait_for(on_done_screen, shot("done"))) << read_text(dir_ / "setup.log");
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  click(kOkButton);
  EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_text(home_ + "/launcher-started"), root_ + "\n");
}

// At 150 % (the display's Xft.dpi of 144, a content scale of 1.5) the window is 750 x 675 and
// each screen is the 100 % one scaled by 1.5, but for the letters, which are drawn from fonts
// made at that size; taps land on the scaled buttons. The 150 % shots are pictures in docs/.
TEST_P(WindowInLanguage, At150PercentEverythingIsScaled) {
  // Screens that show the same at each scale; the installing screen's slide is picked at random.
  const std::vector<std::string> screens{"welcome", "folder", "done"};
  std::map<std::string, Image> at_100;
  for (const int dpi : {96, 144}) {
    SCOPED_TRACE("dpi " + std::to_string(dpi));
    display_.set_dpi(dpi);
    scale_ = dpi / 96.0;
    std::map<std::string, Image> seen;
    // The 150 % shots are kept.
    const auto keep = [&](const std::string& screen) {
      return dpi == 96 ? std::string() : shot(screen + "-150");
    };
    // The same folder each time, so that the folder lines say the same.
    stdfs::remove_all(root_);
    pace_packs(Packs::Slow);
    const Child setup = start_setup(with_language({"--root", root_}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    EXPECT_EQ(size_, std::make_pair(static_cast<int>(std::lround(500 * scale_)),
                                    static_cast<int>(std::lround(450 * scale_))));
    std::optional<Image> welcome = wait_for(
        [&](const Image& shot) { return shows_scaled(shot, "bg_1", kScreenTop); }, keep("welcome"));
    ASSERT_TRUE(welcome);
    seen["welcome"] = *welcome;
    EXPECT_TRUE(
        shows_scaled(*welcome, "install_normal", button_box(kInstallButton), kInstallButton.at));
    tap(kInstallButton);
    std::optional<Image> folder = wait_for(
        [&](const Image& shot) { return shows_scaled(shot, "bg_2", kScreenTop); }, keep("folder"));
    ASSERT_TRUE(folder);
    seen["folder"] = *folder;
    tap(kStartButton);
    ASSERT_TRUE(wait_for([&](const Image& shot) { return on_scaled_installing_screen(shot); }))
        << read_text(dir_ / "setup.log");
    ASSERT_TRUE(wait_for_download_shown(
        [&](const Image& shot) { return scaled_download_under_way(shot); }, keep("installing")))
        << read_text(dir_ / "setup.log");
    pace_packs(Packs::Fast);
    std::optional<Image> done = wait_for(
        [&](const Image& shot) {
          return shows_scaled(shot, "install_complete", kBanner, {kBanner.left, kBanner.top});
        },
        keep("done"));
    ASSERT_TRUE(done) << read_text(dir_ / "setup.log");
    seen["done"] = *done;
    EXPECT_TRUE(scaled_bar_reaches(*done, kBar.width));
    tap(kOkButton);
    EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
    if (dpi == 96) {
      at_100 = seen;
      continue;
    }
    for (const std::string& screen : screens) {
      const double difference = scaled_difference(seen[screen], at_100[screen], {0, 0, 500, 450});
      std::printf("%s at 150 %%: %.4f of the pixels differ from 100 %% scaled\n", screen.c_str(),
                  difference);
      EXPECT_LT(difference, kScaledEdges) << screen;
    }
  }
}

// The first chunks come at once and the rest is held, so the picture shows the download under
// way and the click lands while it runs, however long the window and the test take to get
// there: under a steady pace, a busy machine whose picture lagged the download let the whole of
// it arrive before the question was answered, and the install then ended on its own.
TEST_P(WindowInLanguage, StoppingAnInstallClosesTheWindowAndAQuietRunFinishesIt) {
  pace_packs(Packs::Begun);
  const Child setup = start_setup(with_language({"--start", "--root", root_}));
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  ASSERT_TRUE(wait_for(on_installing_screen)) << read_text(dir_ / "setup.log");
  ASSERT_TRUE(wait_for(download_begun, shot("installing"))) << read_text(dir_ / "setup.log");

  click(kCancelButton);        // the window's own close
  x("xdotool mousemove 0 0");  // no button of the question lit in the picture
  // The question dims the screen under it.
  const std::optional<Image> question = wait_for(
      [&](const Image& shot) {
        return !on_installing_screen(shot) && dialog_buttons(shot, DialogButtons::OkCancel);
      },
      shot("stop"));
  ASSERT_TRUE(question);
  ASSERT_GT(
      differing_pixels(*question, {kBanner.left, kBanner.top}, "install_complete", kBanner.width),
      0)
      << "the install ended before the question";
  EXPECT_TRUE(setup->running()) << "closed without asking";
  key("Return");  // OK: stop
  // Any message after the stop would keep the window open.
  EXPECT_EQ(wait_exit(setup, 90s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
  EXPECT_FALSE(stdfs::exists(root_ + "/packages/game/1")) << "the install was not stopped";

  pace_packs(Packs::Fast);
  const Child quiet = spawn({setup_e2e_program(), "--quiet", "--root", root_},
                            environment({"HOME=" + home_}), dir_ / "quiet.log");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(wait_exit(quiet, 120s), std::optional<int>(0)) << read_text(dir_ / "quiet.log");
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");
}

// Taps on every button of every screen and dialog, several rounds, each checked by what it does.
// A tap that the window leaves waiting for more input shows as an effect that never comes.
TEST_P(WindowInLanguage, EveryTapIsActedOnAtOnce) {
  constexpr int kRounds = 3;
  // Under the sanitizers, a window closed from the welcome screen leaves two allocations of 56
  // bytes of the X and OpenGL libraries unfreed at exit (outside the program's own image, with no
  // symbols), and leak checking would turn that close into a failed exit code: the programs this
  // test starts are checked for everything but leaks. Only sanitizer builds read the variable.
  struct LeakCheckOff {
    std::optional<std::string> saved;
    LeakCheckOff() {
      if (const char* v = std::getenv("ASAN_OPTIONS")) saved = v;
      ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    }
    ~LeakCheckOff() {
      if (saved)
        ::setenv("ASAN_OPTIONS", saved->c_str(), 1);
      else
        ::unsetenv("ASAN_OPTIONS");
    }
  } leak_check_off;
  const auto shows = [&](const std::function<bool(const Image&)>& seen) { return wait_for(seen); };
  const auto closed_with_zero = [&](const Child& setup) {
    return wait_exit(setup, 30s) == std::optional<int>(0);
  };
  const auto dimmed = [&](const Image& shot) {
    return !on_welcome(shot) && !on_folder_screen(shot) && !on_installing_screen(shot) &&
           !shows_background(shot, "bg_3", kInstallingMargin);
  };
  const bool english = GetParam() == "en";
  const std::string base = root_;
  int taps = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string root = base + "-" + std::to_string(round);

    // Welcome: cancel closes the window.
    Child setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows(on_welcome));
    tap(kCancelButton), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "cancel on the welcome screen";

    // Welcome: both language labels; install. The folder screen: the folder picker and its
    // cancel; cancel.
    setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    const std::optional<Image> before = shows(on_welcome);
    ASSERT_TRUE(before);
    // The other language's label, then this one's: the toggle changes and changes back.
    tap(english ? kTurkishLabel : kEnglishLabel), ++taps;
    ASSERT_TRUE(shows([&](const Image& shot) {
      return differing_region(shot, *before, kToggle) > 0;
    })) << "language label";
    tap(english ? kEnglishLabel : kTurkishLabel), ++taps;
    ASSERT_TRUE(shows([&](const Image& shot) {
      return differing_region(shot, *before, kToggle) == 0;
    })) << "language label back";
    tap(kInstallButton), ++taps;
    ASSERT_TRUE(shows(on_folder_screen)) << "install";
    tap(kSearchButton), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "browse";
    tap_dialog(DialogButtons::OkCancel, Answer::Cancel), ++taps;
    ASSERT_TRUE(shows(on_folder_screen)) << "the folder picker's cancel";
    tap(kCancelButton), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "cancel on the folder screen";

    // A message (the folder is not empty) and its OK, back on the folder screen.
    stdfs::create_directories(root + "-full");
    std::ofstream(root + "-full/notes.txt") << "mine\n";
    setup = start_setup(with_language({"--start", "--root", root + "-full"}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows(dimmed)) << read_text(dir_ / "setup.log");
    tap_dialog(DialogButtons::Ok, Answer::Ok), ++taps;
    ASSERT_TRUE(shows(on_folder_screen)) << "the message's OK";
    tap(kCancelButton), ++taps;
    ASSERT_TRUE(closed_with_zero(setup));

    // Start; the stop question with cancel and with OK. The packs are held until the install
    // is to finish, so that it is still running whenever the window answers a tap.
    pace_packs(Packs::Held);
    setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows(on_welcome));
    tap(kInstallButton), ++taps;
    ASSERT_TRUE(shows(on_folder_screen));
    tap(kStartButton), ++taps;
    ASSERT_TRUE(shows(on_installing_screen)) << "start; " << read_text(dir_ / "setup.log");
    tap(kCancelButton), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "cancel while installing";
    tap_dialog(DialogButtons::OkCancel, Answer::Cancel), ++taps;
    ASSERT_TRUE(shows(on_installing_screen)) << "the stop question's cancel";
    pace_packs(Packs::Fast);
    // The done screen: its cancel is disabled, ok starts the launcher and closes the window.
    const std::optional<Image> done = shows(on_done_screen);
    ASSERT_TRUE(done) << read_text(dir_ / "setup.log");
    stdfs::remove(home_ + "/launcher-started");
    ASSERT_TRUE(cancel_does_nothing(setup, *done, english))
        << "the disabled cancel closed the window or asked";
    taps += 2;
    tap(kOkButton), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "ok";
    for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(read_text(home_ + "/launcher-started"), root + "\n");

    pace_packs(Packs::Held);
    setup = start_setup(with_language({"--start", "--root", root + "-stopped"}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows(on_installing_screen));
    tap(kCancelButton), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "cancel while installing";
    tap_dialog(DialogButtons::OkCancel, Answer::Ok), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "the stop question's OK";
    pace_packs(Packs::Fast);
  }
  std::printf("%d taps, each acted on\n", taps);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowInLanguage, ::testing::Values("en", "tr"),
                         [](const auto& info) { return info.param; });

// The Windows program under wine draws the same window through Mesa's OpenGL: installing, done,
// and ok closing it. The Linux run has no Windows program and skips this.
class WineWindowOnXvfb : public WindowOnXvfb {
 protected:
  void SetUp() override {
    if (kWineSetup == nullptr) GTEST_SKIP() << "runs in the Windows step, under wine";
    WindowOnXvfb::SetUp();
    // A wine prefix of its own, made on first use: the other Windows tests run at the same time
    // without a display, and a program joins the wine session of its prefix, whose desktop
    // would then have no screen to show the window on.
    // Made on this display too, since the program may join the session that making it began.
    const std::string prefix = kWinePrefix;
    x(std::string(source_dir()) + "/scripts/wine-run.sh " + prefix + " cmd /c exit 0");
    const std::string system = prefix + "/drive_c/windows/system32/WindowsPowerShell/v1.0";
    stdfs::create_directories(system);
    ASSERT_NE(kWinePowershell, nullptr);
    stdfs::copy_file(kWinePowershell, system + "/powershell.exe",
                     stdfs::copy_options::overwrite_existing);
    // C: as Linux sees it; the program sees C:\<name>.
    const std::string name = "kst-window-" + std::to_string(::getpid());
    work_ = prefix + "/drive_c/" + name;
    stdfs::remove_all(work_);
    root_ = work_ + "/Games/KST";
    root_windows_ = "C:\\" + name + "\\Games\\KST";
    standin_out_ = "C:\\" + name + "\\standin.txt";
    // Wine runs every program elevated, as the setup program runs after its restart: its done
    // screen starts the launcher under the desktop shell, and wine has none of its own.
    ASSERT_NE(kWineShell, nullptr);
    stdfs::create_directories(work_);
    shell_ = spawn({std::string(source_dir()) + "/scripts/wine-run.sh", kWinePrefix, kWineShell,
                    "C:\\" + name + "\\shell-ready.txt", "C:\\" + name + "\\shell-stop"},
                   environment({"DISPLAY=" + display_.name()}), dir_ / "shell.log");
    ASSERT_TRUE(shell_);
    ASSERT_TRUE(await_child_report(work_ + "/shell-ready.txt")) << read_text(dir_ / "shell.log");
  }
  void TearDown() override {
    if (shell_) {
      write_text(work_ + "/shell-stop", "");
      EXPECT_EQ(wait_exit(shell_, 60s), std::optional<int>(0)) << read_text(dir_ / "shell.log");
    }
    WindowOnXvfb::TearDown();
    if (!work_.empty()) stdfs::remove_all(work_);
  }

  // The resolution of the prefix's programs, as the display settings of Windows set it.
  void set_dpi(int dpi) {
    x(std::string(source_dir()) + "/scripts/wine-run.sh " + kWinePrefix +
      " reg add 'HKCU\\Control Panel\\Desktop' /v LogPixels /t REG_DWORD /d " +
      std::to_string(dpi) + " /f");
    scale_ = dpi / 96.0;
  }

  // Starts the setup program with `args` and waits for its window.
  Child start_wine_setup(const std::vector<std::string>& args) {
    // Through `start /wait`, which hands on the exit code the program gave. Run directly, a busy
    // machine sometimes sees wine end a program whose drawing threads are still about with
    // SIGKILL after it has exited, and the code is lost.
    std::vector<std::string> argv{std::string(source_dir()) + "/scripts/wine-run.sh",
                                  kWinePrefix,
                                  "start",
                                  "/wait",
                                  "/unix",
                                  kWineSetup};
    argv.insert(argv.end(), args.begin(), args.end());
    Child setup = spawn(argv,
                        environment({"HOME=" + home_, "DISPLAY=" + display_.name(),
                                     "KST_STANDIN_OUT=" + standin_out_}),
                        dir_ / "setup.log");
    if (!setup) return setup;
    // Wine's own start, and on a new prefix its setting up, come first.
    std::optional<std::pair<int, int>> found = find_window(1200);
    if (!found) return nullptr;
    window_ = *found;
    return setup;
  }

  std::string work_;
  std::string root_windows_;
  std::string standin_out_;
  Child shell_;
};

TEST_F(WineWindowOnXvfb, InstallsShowsTheDoneScreenAndOkClosesTheWindow) {
  set_dpi(96);
  // Held until the test has seen the installing screen: the game's download cannot end first.
  pace_packs(Packs::Held);
  const Child setup = start_wine_setup({"--start", "--root", root_windows_});
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  EXPECT_EQ(size_, std::make_pair(500, 450));

  // Not done yet: the bar is short of its full width. (Between the launcher's install and the
  // game's first report the bar is full for a moment.)
  const std::optional<Image> installing = wait_for(
      [&](const Image& shot) {
        return on_installing_screen(shot) &&
               differing_pixels(shot, {kBar.left, kBar.top}, "install_bar") != 0;
      },
      kShots + "/wine-installing.png");
  ASSERT_TRUE(installing) << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(*installing, kCancelButton.at, "cancel_normal"), 0);
  pace_packs(Packs::Fast);

  const std::optional<Image> done = wait_for(on_done_screen, kShots + "/wine-done.png");
  ASSERT_TRUE(done) << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(*done, {kBar.left, kBar.top}, "install_bar"), 0);
  EXPECT_EQ(differing_pixels(*done, kOkButton.at, "ok_normal"), 0);
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  // The registration ran, for this root.
  EXPECT_NE(read_text(work_ + "/standin.txt").find("env:KST_INSTALL_ROOT="), std::string::npos);

  click(kOkButton);
  EXPECT_EQ(wait_exit(setup, 60s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
  // Wine hands the launcher stand-in, a shell script, to the shell.
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stdfs::exists(home_ + "/launcher-started")) << "the launcher did not start";
}

// At 144 dpi the Windows program, aware of each monitor's scale, draws its window at 150 %:
// 750 x 675, the screens scaled, and the tap on ok lands on the scaled button.
TEST_F(WineWindowOnXvfb, At144DpiTheWindowIsDrawnAt150Percent) {
  set_dpi(144);
  pace_packs(Packs::Held);
  const Child setup = start_wine_setup({"--start", "--root", root_windows_});
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  scale_ = 1.5;
  EXPECT_EQ(size_, std::make_pair(750, 675));
  const std::optional<Image> installing =
      wait_for([&](const Image& shot) { return on_scaled_installing_screen(shot); },
               kShots + "/wine-installing-150.png");
  ASSERT_TRUE(installing) << read_text(dir_ / "setup.log");
  EXPECT_TRUE(
      shows_scaled(*installing, "cancel_normal", button_box(kCancelButton), kCancelButton.at));
  pace_packs(Packs::Fast);
  const std::optional<Image> done = wait_for(
      [&](const Image& shot) {
        return shows_scaled(shot, "install_complete", kBanner, {kBanner.left, kBanner.top});
      },
      kShots + "/wine-done-150.png");
  ASSERT_TRUE(done) << read_text(dir_ / "setup.log");
  EXPECT_TRUE(scaled_bar_reaches(*done, kBar.width));
  EXPECT_TRUE(shows_scaled(*done, "ok_normal", button_box(kOkButton), kOkButton.at));
  tap(kOkButton);
  EXPECT_EQ(wait_exit(setup, 60s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
}

// Moved onto a monitor at 150 %, the window takes the rectangle Windows suggests with the change,
// as it is, and draws itself at 150 % in it: resizing itself from its own corner instead could
// carry it back over the edge between the monitors. The suggestion lies elsewhere on the screen
// and is a pixel wider and taller than the window would make itself, as Windows' rounding of a
// scaled rectangle can be.
TEST_F(WineWindowOnXvfb, AChangeOfScaleTakesTheSuggestedRectangle) {
  set_dpi(96);
  pace_packs(Packs::Held);
  const Child setup = start_wine_setup({"--start", "--root", root_windows_});
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  ASSERT_TRUE(wait_for(on_installing_screen)) << read_text(dir_ / "setup.log");
  const std::pair<int, int> at{100, 50};
  const std::pair<int, int> size{751, 676};
  ASSERT_NE(kWineProbe, nullptr);
  const Child probe =
      spawn({std::string(source_dir()) + "/scripts/wine-run.sh", kWinePrefix, kWineProbe,
             "dpi-change", "144", std::to_string(at.first), std::to_string(at.second),
             std::to_string(size.first), std::to_string(size.second)},
            environment({"DISPLAY=" + display_.name()}), dir_ / "probe.log");
  ASSERT_TRUE(probe);
  ASSERT_EQ(wait_exit(probe, 60s), std::optional<int>(0)) << read_text(dir_ / "probe.log");
  window_ = at;
  size_ = size;
  scale_ = 1.5;
  ASSERT_TRUE(wait_for([&](const Image& shot) { return on_scaled_installing_screen(shot); },
                       kShots + "/wine-rescaled-150.png"))
      << read_text(dir_ / "setup.log");
  // Looked at once the window shows the new scale, which it does in the frame that would have
  // resized it.
  EXPECT_EQ(find_window(), std::optional(at));
  EXPECT_EQ(size_, size);
  pace_packs(Packs::Fast);
  ASSERT_TRUE(wait_for([&](const Image& shot) {
    return shows_scaled(shot, "install_complete", kBanner, {kBanner.left, kBanner.top});
  })) << read_text(dir_ / "setup.log");
  tap(kOkButton);
  EXPECT_EQ(wait_exit(setup, 60s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
}

// Message boxes belong to the installer window or to none, never to another program's window in
// front (dialogs_test.cpp, run on this display).
TEST_F(WineWindowOnXvfb, MessageBoxesBelongToTheWindowOrToNone) {
  ASSERT_NE(kWineDialogs, nullptr);
  const Child boxes =
      spawn({std::string(source_dir()) + "/scripts/wine-run.sh", kWinePrefix, kWineDialogs},
            environment({"DISPLAY=" + display_.name()}), dir_ / "dialogs.log");
  ASSERT_TRUE(boxes);
  EXPECT_EQ(wait_exit(boxes, 120s), std::optional<int>(0)) << read_text(dir_ / "dialogs.log");
}

TEST(WindowWithoutDisplay, PrintsTheErrorAndExitsWithOne) {
  TempDir dir;
  const Child setup = spawn({setup_e2e_program(), "--root", dir / "KST"},
                            environment({"HOME=" + dir.path()}), dir / "setup.log");
  ASSERT_TRUE(setup);
  EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(1));
  const std::string output = read_text(dir / "setup.log");
  EXPECT_TRUE(output.starts_with("Error: ")) << output;
  EXPECT_GT(output.size(), std::string("Error: \n").size());
}

}  // namespace
}  // namespace kvn::test
