// The real installer window under Xvfb: the end-to-end variant of the setup program installs
// from the loopback nginx with --start, the test looks at the screen with ImageMagick and clicks
// with xdotool, as a player would.
#include <signal.h>

#include <gtest/gtest.h>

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
const std::string kBuild =
    std::getenv("KST_WINE_BUILD") != nullptr ? std::getenv("KST_WINE_BUILD") : binary_dir();
const std::string kAssets = std::string(source_dir()) + "/kvn-installer/assets";
const std::string kFixture = std::string(source_dir()) + "/tests/fixtures/setup-release.sh";
const std::string kShots = kBuild + "/window-shots";
const std::string kWinePrefix = kBuild + "/wine-prefix-window";
const std::string kContent = kBuild + "/setup-content";
// While it exists, nginx sends every pack at 200 KB/s: long enough to act during a download.
const std::string kSlowPacks = kContent + "/server/slow-packs";

// Output of a shell command, blanks at the end removed.
std::string shell(const std::string& command) {
  return shell_output(command);
}

// This environment without the display and profile variables, plus `extra` ("NAME=value").
ChildOptions environment(const std::vector<std::string>& extra) {
  ChildOptions options;
  options.removed_environment = {"HOME", "XDG_*", "DISPLAY", "WAYLAND_DISPLAY"};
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
    stdfs::remove(kSlowPacks);
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    home_ = dir_ / "home";
    root_ = dir_ / "Games/KST";
    stdfs::create_directories(home_);
    stdfs::create_directories(kShots);
  }

  void TearDown() override { stdfs::remove(kSlowPacks); }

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
  // Takes screenshots into `shot` until `seen` holds for one, for at most a minute.
  bool wait_for(const std::string& shot, const std::function<bool()>& seen) {
    for (int i = 0; i < 240; ++i) {
      screenshot(shot);
      if (seen()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  // Whether the region (left, top; width x height) of the shot is that region of `background`.
  bool shows_background(const std::string& shot, const std::string& background, int left, int top,
                        int width, int height) {
    return differing_region(shot, kAssets + "/" + background + ".png", left, top, width, height) ==
           0;
  }
  // Pixels of the region (left, top; width x height) that differ between two images of the
  // window's size.
  long differing_region(const std::string& a, const std::string& b, int left, int top, int width,
                        int height) {
    const std::string crop = " -crop " + std::to_string(width) + "x" + std::to_string(height) +
                             "+" + std::to_string(left) + "+" + std::to_string(top) + " +repage ";
    const std::string part_a = a + ".a.png", part_b = a + ".b.png";
    shell("convert " + a + crop + part_a + " && convert " + b + crop + part_b);
    const std::string out = shell("compare -metric AE " + part_a + " " + part_b + " null: 2>&1");
    stdfs::remove(part_a);
    stdfs::remove(part_b);
    return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? -1 : std::stol(out);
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
  // The window's pixels as a PNG.
  void screenshot(const std::string& path) {
    x("import -window root " + path + ".full.png");
    shell("convert " + path + ".full.png -crop " + std::to_string(size_.first) + "x" +
          std::to_string(size_.second) + "+" + std::to_string(window_.first) + "+" +
          std::to_string(window_.second) + " +repage " + path);
    stdfs::remove(path + ".full.png");
  }
  // Pixels of the window's region at (left, top) that differ from the image `asset`, or from
  // its left `width` columns.
  long differing_pixels(const std::string& shot, int left, int top, const std::string& asset,
                        int width = 0) {
    std::string size = shell("identify -format '%wx%h' " + asset);
    if (width > 0) size = std::to_string(width) + size.substr(size.find('x'));
    const std::string crop = " -crop " + size + "+";
    const std::string part = shot + ".part.png", expected = shot + ".expected.png";
    shell("convert " + shot + crop + std::to_string(left) + "+" + std::to_string(top) +
          " +repage " + part + " && convert " + asset + crop + "0+0 +repage " + expected);
    const std::string out = shell("compare -metric AE " + part + " " + expected + " null: 2>&1");
    stdfs::remove(part);
    stdfs::remove(expected);
    return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? -1 : std::stol(out);
  }
  // The screen position of the window's point (left, top).
  std::string on_screen(double left, double top) {
    return std::to_string(window_.first + std::lround(left * scale_)) + " " +
           std::to_string(window_.second + std::lround(top * scale_));
  }
  void click(double left, double top) {
    x("xdotool mousemove " + on_screen(left, top));
    std::this_thread::sleep_for(200ms);
    x("xdotool mousedown 1");
    std::this_thread::sleep_for(150ms);
    x("xdotool mouseup 1");
  }
  // Takes the pointer off the window and lets the window settle, as before a tap.
  void pointer_away() {
    x("xdotool mousemove 0 0");
    std::this_thread::sleep_for(300ms);
  }
  // A tap as a touch screen, a pen or a remote desktop gives it: the pointer comes from outside
  // the window to the point and presses and releases at once, and nothing follows.
  void tap(double left, double top) {
    pointer_away();
    x("xdotool mousemove " + on_screen(left, top) + " click 1");
  }
  // Taps a button of the dialog the window shows: the first (OK) or the last (Cancel), found by
  // the buttons' colour.
  void tap_dialog(bool ok) {
    pointer_away();
    const std::string shot = dir_ / "dialog.png";
    screenshot(shot);
    // The bounding box of the buttons' face colour: WxH+X+Y.
    const std::string box =
        shell("convert " + shot + " -fill black +opaque 'rgb(89,33,8)' -format %@ info:");
    int w = 0, h = 0, left = 0, top = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &left, &top), 4) << box;
    ASSERT_GT(w, 0);
    // One button fills the box; with two, OK is the left one and Cancel the right one.
    const bool two = w > 3 * h;
    const int at = !two ? left + w / 2 : ok ? left + w / 4 : left + 3 * w / 4;
    x("xdotool mousemove " + std::to_string(window_.first + at) + " " +
      std::to_string(window_.second + top + h / 2) + " click 1");
  }
  void key(const std::string& name) { x("xdotool key " + name); }
  // Share of the pixels of the region (left, top; width x height, in points) of `shot` that
  // differ by more than a quarter of the range from that region of `reference`, an image of the
  // window at 100 % (or an asset of it at `from`), scaled by scale_ pixel for pixel.
  double scaled_difference(const std::string& shot, const std::string& reference, int left, int top,
                           int width, int height, std::pair<int, int> from = {0, 0}) {
    const auto px = [&](int points) { return std::to_string(std::lround(points * scale_)); };
    const std::string part = shot + ".part.png", expected = shot + ".expected.png";
    shell("convert " + shot + " -crop " + px(width) + "x" + px(height) + "+" + px(left) + "+" +
          px(top) + " +repage " + part);
    shell("convert " + reference + " -crop " + std::to_string(width) + "x" +
          std::to_string(height) + "+" + std::to_string(left - from.first) + "+" +
          std::to_string(top - from.second) + " +repage -sample " + px(width) + "x" + px(height) +
          "! " + expected);
    const std::string out =
        shell("compare -metric AE -fuzz 25% " + part + " " + expected + " null: 2>&1");
    stdfs::remove(part);
    stdfs::remove(expected);
    if (out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return 1.0;
    return std::stod(out) / (std::lround(width * scale_) * std::lround(height * scale_));
  }
  // The region shows the asset, scaled, but for the edges of its scaled pixels.
  bool shows_scaled(const std::string& shot, const std::string& asset, int left, int top, int width,
                    int height, std::pair<int, int> from = {0, 0}) {
    return scaled_difference(shot, kAssets + "/" + asset + ".png", left, top, width, height, from) <
           kScaledEdges;
  }
  // Nearest-neighbour scaling by 1.5 and the window's own rounding of each edge to a whole pixel
  // may pick a neighbouring source pixel at an edge: 3.6 % of the banner's pixels, which is full
  // of detail, about 1 % of a whole screen; the banner 3 pixels off differs in 20 %.
  static constexpr double kScaledEdges = 0.05;
  // The screen the shot shows, told by the backgrounds' bare parts.
  bool on_welcome(const std::string& shot) {
    return shows_background(shot, "bg_1", 0, 0, 500, 300);
  }
  bool on_folder_screen(const std::string& shot) {
    return shows_background(shot, "bg_2", 0, 0, 500, 300);
  }
  // The slide covers the top; the left margin below it is bare background.
  bool on_installing_screen(const std::string& shot) {
    return shows_background(shot, "bg_3", 0, 317, 38, 133) &&
           !shows_background(shot, "bg_3", 0, 0, 500, 300) &&
           differing_pixels(shot, 55, 199, kAssets + "/install_complete.png", 300) != 0;
  }
  // The bar shows at least its first `width` points.
  bool bar_reaches(const std::string& shot, int width) {
    return differing_pixels(shot, 40, 365, kAssets + "/install_bar.png", width) == 0;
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
  const std::string done = kShots + "/done-at-once.png";
  bool banner = false;
  for (int i = 0; i < 240 && !banner; ++i) {
    std::this_thread::sleep_for(250ms);
    screenshot(done);
    // The ok button sits on the banner's right end.
    banner = differing_pixels(done, 55, 199, kAssets + "/install_complete.png", 300) == 0;
  }
  ASSERT_TRUE(banner) << "no done screen; " << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(done, 40, 365, kAssets + "/install_bar.png"), 0);
  EXPECT_EQ(differing_pixels(done, 373, 212, kAssets + "/ok_normal.png"), 0);
  EXPECT_TRUE(stdfs::exists(root_ + "/KestruneLauncher.exe"));

  click(413 + 30, 390 + 17);  // the cancel button is drawn but disabled here
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(setup->running()) << "the disabled cancel closed the window";

  click(373 + 30, 212 + 17);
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
  std::map<std::string, std::string> shots;
  for (const std::string language : {"en", "tr"}) {
    std::vector<std::string> args{"--start", "--root", root_};
    if (language == "tr") args.push_back("--lang=tr");
    const Child setup = start_setup(args);
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    const std::string shot = kShots + "/message-" + language + ".png";
    // The message dims the screen under it.
    ASSERT_TRUE(wait_for(shot, [&] {
      return !on_installing_screen(shot) && !shows_background(shot, "bg_3", 0, 317, 38, 133) &&
             differing_region(shot, kAssets + "/bg_2.png", 0, 0, 500, 300) > 100000;
    }));
    std::this_thread::sleep_for(500ms);
    screenshot(shot);
    shots[language] = shot;

    key("Return");
    const std::string folder = kShots + "/folder-after-message-" + language + ".png";
    ASSERT_TRUE(wait_for(folder, [&] { return on_folder_screen(folder); }));
    click(413 + 30, 390 + 17);  // cancel, nothing running: the window closes
    EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
  }
  // The message box's words differ; the screen around it does not.
  EXPECT_GT(differing_region(shots["en"], shots["tr"], 60, 150, 380, 150), 200);
  EXPECT_EQ(differing_region(shots["en"], shots["tr"], 0, 330, 38, 120), 0);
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
  const std::string welcome = shot("welcome");
  ASSERT_TRUE(wait_for(welcome, [&] { return on_welcome(welcome); }));
  EXPECT_EQ(differing_pixels(welcome, 345, 390, kAssets + "/install_normal.png"), 0);
  EXPECT_EQ(differing_pixels(welcome, 413, 390, kAssets + "/cancel_normal.png"), 0);

  click(345 + 30, 390 + 17);  // install
  const std::string folder = shot("folder");
  ASSERT_TRUE(wait_for(folder, [&] { return on_folder_screen(folder); }));
  EXPECT_EQ(differing_pixels(folder, 413, 349, kAssets + "/search_normal.png"), 0);
  EXPECT_EQ(differing_pixels(folder, 345, 390, kAssets + "/start_normal.png"), 0);
  // The folder field holds the folder of the command line: text is drawn over the field.
  EXPECT_GT(differing_region(folder, kAssets + "/bg_2.png", 34, 360, 372, 17), 0);

  click(345 + 30, 390 + 17);  // start, keeping the folder
  const std::string done = shot("done");
  ASSERT_TRUE(wait_for(done, [&] {
    return differing_pixels(done, 55, 199, kAssets + "/install_complete.png", 300) == 0;
  })) << read_text(dir_ / "setup.log");
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  click(373 + 30, 212 + 17);  // ok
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
  std::map<std::string, std::string> at_100;
  for (const int dpi : {96, 144}) {
    SCOPED_TRACE("dpi " + std::to_string(dpi));
    display_.set_dpi(dpi);
    scale_ = dpi / 96.0;
    const auto name = [&](const std::string& screen) {
      return dpi == 96 ? std::string(dir_ / (screen + ".png")) : shot(screen + "-150");
    };
    // The same folder each time, so that the folder lines say the same.
    stdfs::remove_all(root_);
    std::ofstream(kSlowPacks).put('\n');
    const Child setup = start_setup(with_language({"--root", root_}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    EXPECT_EQ(size_, std::make_pair(static_cast<int>(std::lround(500 * scale_)),
                                    static_cast<int>(std::lround(450 * scale_))));
    const std::string welcome = name("welcome");
    ASSERT_TRUE(wait_for(welcome, [&] { return shows_scaled(welcome, "bg_1", 0, 0, 500, 300); }));
    EXPECT_TRUE(shows_scaled(welcome, "install_normal", 345, 390, 61, 35, {345, 390}));
    tap(345 + 30, 390 + 17);  // install
    const std::string folder = name("folder");
    ASSERT_TRUE(wait_for(folder, [&] { return shows_scaled(folder, "bg_2", 0, 0, 500, 300); }));
    tap(345 + 30, 390 + 17);  // start
    const std::string installing = name("installing");
    ASSERT_TRUE(wait_for(installing, [&] {
      return shows_scaled(installing, "bg_3", 0, 317, 38, 133) &&
             !shows_scaled(installing, "bg_3", 0, 0, 500, 300);
    })) << read_text(dir_ / "setup.log");
    // Let the status line show the download under way before the picture is kept.
    std::this_thread::sleep_for(1500ms);
    screenshot(installing);
    stdfs::remove(kSlowPacks);
    const std::string done = name("done");
    ASSERT_TRUE(wait_for(done, [&] {
      return shows_scaled(done, "install_complete", 55, 199, 300, 59, {55, 199});
    })) << read_text(dir_ / "setup.log");
    EXPECT_TRUE(shows_scaled(done, "install_bar", 40, 365, 421, 18, {40, 365}));
    tap(373 + 30, 212 + 17);  // ok
    EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
    if (dpi == 96) {
      for (const std::string& screen : screens) at_100[screen] = name(screen);
      continue;
    }
    for (const std::string& screen : screens) {
      const double difference = scaled_difference(name(screen), at_100[screen], 0, 0, 500, 450);
      std::printf("%s at 150 %%: %.4f of the pixels differ from 100 %% scaled\n", screen.c_str(),
                  difference);
      EXPECT_LT(difference, kScaledEdges) << screen;
    }
  }
}

// The packs trickle in, so the click lands while the download runs. The bar is not waited for:
// the engine counts a range's bytes once its chunks are stored, so a slow range can keep the bar
// still until just before the done screen.
TEST_P(WindowInLanguage, StoppingAnInstallClosesTheWindowAndAQuietRunFinishesIt) {
  std::ofstream(kSlowPacks).put('\n');
  const Child setup = start_setup(with_language({"--start", "--root", root_}));
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  const std::string installing = shot("installing");
  ASSERT_TRUE(wait_for(installing, [&] { return on_installing_screen(installing); }))
      << read_text(dir_ / "setup.log");
  // Let the status line show the download under way before the picture is kept.
  std::this_thread::sleep_for(1500ms);
  screenshot(installing);
  ASSERT_TRUE(on_installing_screen(installing)) << "the download ended too soon to be stopped";

  click(413 + 30, 390 + 17);  // cancel: the window's own close
  const std::string question = shot("stop");
  // The question dims the screen under it.
  ASSERT_TRUE(wait_for(question, [&] { return !on_installing_screen(question); }));
  ASSERT_EQ(differing_pixels(question, 55, 199, kAssets + "/install_complete.png", 300) > 0, true)
      << "the install ended before the question";
  EXPECT_TRUE(setup->running()) << "closed without asking";
  key("Return");  // OK: stop
  // Any message after the stop would keep the window open.
  EXPECT_EQ(wait_exit(setup, 90s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
  EXPECT_FALSE(stdfs::exists(root_ + "/packages/game/1")) << "the install was not stopped";

  stdfs::remove(kSlowPacks);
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
  const std::string shot_path = dir_ / "tap.png";
  const auto shows = [&](const std::function<bool(const std::string&)>& seen) {
    return wait_for(shot_path, [&] { return seen(shot_path); });
  };
  const auto closed_with_zero = [&](const Child& setup) {
    return wait_exit(setup, 30s) == std::optional<int>(0);
  };
  const auto dimmed = [&](const std::string& shot) {
    return !on_welcome(shot) && !on_folder_screen(shot) && !on_installing_screen(shot) &&
           !shows_background(shot, "bg_3", 0, 317, 38, 133);
  };
  const auto done_screen = [&](const std::string& shot) {
    return differing_pixels(shot, 55, 199, kAssets + "/install_complete.png", 300) == 0;
  };
  const std::string base = root_;
  int taps = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string root = base + "-" + std::to_string(round);

    // Welcome: cancel closes the window.
    Child setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_welcome(shot); }));
    tap(413 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "cancel on the welcome screen";

    // Welcome: both language labels; install. The folder screen: the folder picker and its
    // cancel; cancel.
    setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_welcome(shot); }));
    const std::string before = dir_ / "before.png";
    screenshot(before);
    const bool english = GetParam() == "en";
    // The other language's label, then this one's: the toggle changes and changes back.
    tap(english ? 474 : 453, 327), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) {
      return differing_region(shot, before, 430, 318, 60, 20) > 0;
    })) << "language label";
    tap(english ? 453 : 474, 327), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) {
      return differing_region(shot, before, 430, 318, 60, 20) == 0;
    })) << "language label back";
    tap(345 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_folder_screen(shot); }))
        << "install";
    tap(413 + 30, 349 + 17), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "browse";
    tap_dialog(false), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_folder_screen(shot); }))
        << "the folder picker's cancel";
    tap(413 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "cancel on the folder screen";

    // A message (the folder is not empty) and its OK, back on the folder screen.
    stdfs::create_directories(root + "-full");
    std::ofstream(root + "-full/notes.txt") << "mine\n";
    setup = start_setup(with_language({"--start", "--root", root + "-full"}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows(dimmed)) << read_text(dir_ / "setup.log");
    tap_dialog(true), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_folder_screen(shot); }))
        << "the message's OK";
    tap(413 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(closed_with_zero(setup));

    // Start; the stop question with cancel and with OK.
    std::ofstream(kSlowPacks).put('\n');
    setup = start_setup(with_language({"--root", root}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_welcome(shot); }));
    tap(345 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_folder_screen(shot); }));
    tap(345 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_installing_screen(shot); }))
        << "start; " << read_text(dir_ / "setup.log");
    tap(413 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "cancel while installing";
    tap_dialog(false), ++taps;
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_installing_screen(shot); }))
        << "the stop question's cancel";
    stdfs::remove(kSlowPacks);
    // The done screen: its cancel is disabled, ok starts the launcher and closes the window.
    ASSERT_TRUE(shows(done_screen)) << read_text(dir_ / "setup.log");
    stdfs::remove(home_ + "/launcher-started");
    tap(413 + 30, 390 + 17), ++taps;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(setup->running()) << "the disabled cancel closed the window";
    tap(373 + 30, 212 + 17), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "ok";
    for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(read_text(home_ + "/launcher-started"), root + "\n");

    std::ofstream(kSlowPacks).put('\n');
    setup = start_setup(with_language({"--start", "--root", root + "-stopped"}));
    ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
    ASSERT_TRUE(shows([&](const std::string& shot) { return on_installing_screen(shot); }));
    tap(413 + 30, 390 + 17), ++taps;
    ASSERT_TRUE(shows(dimmed)) << "cancel while installing";
    tap_dialog(true), ++taps;
    ASSERT_TRUE(closed_with_zero(setup)) << "the stop question's OK";
    stdfs::remove(kSlowPacks);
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
  }
  void TearDown() override {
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
};

TEST_F(WineWindowOnXvfb, InstallsShowsTheDoneScreenAndOkClosesTheWindow) {
  set_dpi(96);
  std::ofstream(kSlowPacks).put('\n');
  const Child setup = start_wine_setup({"--start", "--root", root_windows_});
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  EXPECT_EQ(size_, std::make_pair(500, 450));

  const std::string installing = kShots + "/wine-installing.png";
  ASSERT_TRUE(wait_for(installing, [&] { return on_installing_screen(installing); }))
      << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(installing, 413, 390, kAssets + "/cancel_normal.png"), 0);
  // Not done yet: the bar is short of its full width.
  EXPECT_NE(differing_pixels(installing, 40, 365, kAssets + "/install_bar.png"), 0);
  stdfs::remove(kSlowPacks);

  const std::string done = kShots + "/wine-done.png";
  ASSERT_TRUE(wait_for(done, [&] {
    return differing_pixels(done, 55, 199, kAssets + "/install_complete.png", 300) == 0;
  })) << read_text(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(done, 40, 365, kAssets + "/install_bar.png"), 0);
  EXPECT_EQ(differing_pixels(done, 373, 212, kAssets + "/ok_normal.png"), 0);
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  // The registration ran, for this root.
  EXPECT_NE(read_text(work_ + "/standin.txt").find("env:KST_INSTALL_ROOT="), std::string::npos);

  click(373 + 30, 212 + 17);  // ok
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
  std::ofstream(kSlowPacks).put('\n');
  const Child setup = start_wine_setup({"--start", "--root", root_windows_});
  ASSERT_TRUE(setup) << read_text(dir_ / "setup.log");
  scale_ = 1.5;
  EXPECT_EQ(size_, std::make_pair(750, 675));
  const std::string installing = kShots + "/wine-installing-150.png";
  ASSERT_TRUE(wait_for(installing, [&] {
    return shows_scaled(installing, "bg_3", 0, 317, 38, 133) &&
           !shows_scaled(installing, "bg_3", 0, 0, 500, 300);
  })) << read_text(dir_ / "setup.log");
  EXPECT_TRUE(shows_scaled(installing, "cancel_normal", 413, 390, 61, 35, {413, 390}));
  stdfs::remove(kSlowPacks);
  const std::string done = kShots + "/wine-done-150.png";
  ASSERT_TRUE(wait_for(done, [&] {
    return shows_scaled(done, "install_complete", 55, 199, 300, 59, {55, 199});
  })) << read_text(dir_ / "setup.log");
  EXPECT_TRUE(shows_scaled(done, "install_bar", 40, 365, 421, 18, {40, 365}));
  EXPECT_TRUE(shows_scaled(done, "ok_normal", 373, 212, 61, 35, {373, 212}));
  tap(373 + 30, 212 + 17);  // ok
  EXPECT_EQ(wait_exit(setup, 60s), std::optional<int>(0)) << read_text(dir_ / "setup.log");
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
