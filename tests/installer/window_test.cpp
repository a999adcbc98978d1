// The real installer window under Xvfb: the end-to-end variant of the setup program installs
// from the loopback nginx with --start, the test looks at the screen with ImageMagick and clicks
// with xdotool, as a player would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "update_server.h"

extern char** environ;

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The Windows step runs this program against the Windows setup program under wine: it names that
// program and the Windows build folder, whose content server the program was built for.
const char* const kWineSetup = std::getenv("KST_WINE_SETUP");
// Wine has no PowerShell: the stand-in of the wine end-to-end script answers for it.
const char* const kWinePowershell = std::getenv("KST_WINE_POWERSHELL");
const std::string kBuild =
    std::getenv("KST_WINE_BUILD") != nullptr ? std::getenv("KST_WINE_BUILD") : KST_BINARY_DIR;
const std::string kAssets = std::string(KST_SOURCE_DIR) + "/kvn-installer/assets";
const std::string kFixture = std::string(KST_SOURCE_DIR) + "/tests/fixtures/setup-release.sh";
const std::string kShots = kBuild + "/window-shots";
const std::string kWinePrefix = kBuild + "/wine-prefix-window";
const std::string kContent = kBuild + "/setup-content";
// While it exists, nginx sends every pack at 200 KB/s: long enough to act during a download.
const std::string kSlowPacks = kContent + "/server/slow-packs";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Output of a shell command, blanks at the end removed.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// Starts `argv` with `env`, standard output and error into `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code once the process ends within `limit`; nothing (and the process killed) else.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// This environment without the display and profile variables, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.emplace_back(v);
  }
  return env;
}

// An X server of the test's own; it picks a free display number and tells it through a pipe.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a{"/usr/bin/Xvfb", "-displayfd", "3",  "-screen", "0",
                               "1024x768x24",   "-nolisten",  "tcp"};
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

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
  pid_t start_setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KST_SETUP_E2E};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t setup = spawn(argv, environment({"HOME=" + home_, "DISPLAY=" + display_.name()}),
                              dir_ / "setup.log");
    if (setup <= 0) return setup;
    std::optional<std::pair<int, int>> found = find_window();
    if (!found) {
      ::kill(setup, SIGKILL);
      ::waitpid(setup, nullptr, 0);
      return -1;
    }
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
  // The window's top-left corner on the screen, once it is shown (it is placed before that).
  std::optional<std::pair<int, int>> find_window(int tenths = 200) {
    for (int i = 0; i < tenths; ++i) {
      std::istringstream geometry(x(
          "xdotool search --onlyvisible --name '^Kestrune Installer$' getwindowgeometry --shell"));
      int wx = -1, wy = -1;
      for (std::string line; std::getline(geometry, line);) {
        if (line.starts_with("X=")) wx = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) wy = std::stoi(line.substr(2));
      }
      if (wx >= 0 && wy >= 0) return std::make_pair(wx, wy);
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // The window's 500 x 450 points as a PNG.
  void screenshot(const std::string& path) {
    x("import -window root " + path + ".full.png");
    shell("convert " + path + ".full.png -crop 500x450+" + std::to_string(window_.first) + "+" +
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
  void click(int left, int top) {
    x("xdotool mousemove " + std::to_string(window_.first + left) + " " +
      std::to_string(window_.second + top));
    std::this_thread::sleep_for(200ms);
    x("xdotool mousedown 1");
    std::this_thread::sleep_for(150ms);
    x("xdotool mouseup 1");
  }
  void key(const std::string& name) { x("xdotool key " + name); }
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
};

TEST_F(WindowOnXvfb, InstallsAtOnceShowsTheDoneScreenAndOkStartsTheLauncher) {
  const pid_t setup =
      spawn({KST_SETUP_E2E, "--start", "--root", root_},
            environment({"HOME=" + home_, "DISPLAY=" + display_.name()}), dir_ / "setup.log");
  ASSERT_GT(setup, 0);
  auto found = find_window();
  ASSERT_TRUE(found) << slurp(dir_ / "setup.log");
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
  ASSERT_TRUE(banner) << "no done screen; " << slurp(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(done, 40, 365, kAssets + "/install_bar.png"), 0);
  EXPECT_EQ(differing_pixels(done, 373, 212, kAssets + "/ok_normal.png"), 0);
  EXPECT_TRUE(stdfs::exists(root_ + "/KestruneLauncher.exe"));

  click(413 + 30, 390 + 17);  // the cancel button is drawn but disabled here
  std::this_thread::sleep_for(500ms);
  int status = 0;
  EXPECT_EQ(::waitpid(setup, &status, WNOHANG), 0) << "the disabled cancel closed the window";

  click(373 + 30, 212 + 17);
  const std::optional<int> code = wait_exit(setup, 30s);
  ASSERT_TRUE(code.has_value()) << "the window did not close";
  EXPECT_EQ(*code, 0);
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slurp(home_ + "/launcher-started"), root_ + "\n");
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
    const pid_t setup = start_setup(args);
    ASSERT_GT(setup, 0) << slurp(dir_ / "setup.log");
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
  EXPECT_EQ(slurp(root_ + "/notes.txt"), "mine\n");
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
  const pid_t setup = start_setup(with_language({"--root", root_}));
  ASSERT_GT(setup, 0) << slurp(dir_ / "setup.log");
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
  })) << slurp(dir_ / "setup.log");
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  click(373 + 30, 212 + 17);  // ok
  EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(0));
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slurp(home_ + "/launcher-started"), root_ + "\n");
}

// The packs trickle in, so the click lands while the download runs. The bar is not waited for:
// the engine counts a range's bytes once its chunks are stored, so a slow range can keep the bar
// still until just before the done screen.
TEST_P(WindowInLanguage, StoppingAnInstallClosesTheWindowAndAQuietRunFinishesIt) {
  std::ofstream(kSlowPacks).put('\n');
  const pid_t setup = start_setup(with_language({"--start", "--root", root_}));
  ASSERT_GT(setup, 0) << slurp(dir_ / "setup.log");
  const std::string installing = shot("installing");
  ASSERT_TRUE(wait_for(installing, [&] { return on_installing_screen(installing); }))
      << slurp(dir_ / "setup.log");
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
  int status = 0;
  EXPECT_EQ(::waitpid(setup, &status, WNOHANG), 0) << "closed without asking";
  key("Return");  // OK: stop
  // Any message after the stop would keep the window open.
  EXPECT_EQ(wait_exit(setup, 90s), std::optional<int>(0)) << slurp(dir_ / "setup.log");
  EXPECT_FALSE(stdfs::exists(root_ + "/packages/game/1")) << "the install was not stopped";

  stdfs::remove(kSlowPacks);
  const pid_t quiet = spawn({KST_SETUP_E2E, "--quiet", "--root", root_},
                            environment({"HOME=" + home_}), dir_ / "quiet.log");
  ASSERT_GT(quiet, 0);
  EXPECT_EQ(wait_exit(quiet, 120s), std::optional<int>(0)) << slurp(dir_ / "quiet.log");
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");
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
    x(std::string(KST_SOURCE_DIR) + "/scripts/wine-run.sh " + prefix + " cmd /c exit 0");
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

  std::string work_;
  std::string root_windows_;
  std::string standin_out_;
};

TEST_F(WineWindowOnXvfb, InstallsShowsTheDoneScreenAndOkClosesTheWindow) {
  std::ofstream(kSlowPacks).put('\n');
  // Through `start /wait`, which hands on the exit code the program gave. Run directly, a busy
  // machine sometimes sees wine end a program whose drawing threads are still about with SIGKILL
  // after it has exited, and the code is lost.
  const pid_t setup =
      spawn({std::string(KST_SOURCE_DIR) + "/scripts/wine-run.sh", kWinePrefix, "start", "/wait",
             "/unix", kWineSetup, "--start", "--root", root_windows_},
            environment(
                {"HOME=" + home_, "DISPLAY=" + display_.name(), "KST_STANDIN_OUT=" + standin_out_}),
            dir_ / "setup.log");
  ASSERT_GT(setup, 0);
  // Wine's own start, and on a new prefix its setting up, come first.
  auto found = find_window(1200);
  ASSERT_TRUE(found) << slurp(dir_ / "setup.log");
  window_ = *found;

  const std::string installing = kShots + "/wine-installing.png";
  ASSERT_TRUE(wait_for(installing, [&] { return on_installing_screen(installing); }))
      << slurp(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(installing, 413, 390, kAssets + "/cancel_normal.png"), 0);
  // Not done yet: the bar is short of its full width.
  EXPECT_NE(differing_pixels(installing, 40, 365, kAssets + "/install_bar.png"), 0);
  stdfs::remove(kSlowPacks);

  const std::string done = kShots + "/wine-done.png";
  ASSERT_TRUE(wait_for(done, [&] {
    return differing_pixels(done, 55, 199, kAssets + "/install_complete.png", 300) == 0;
  })) << slurp(dir_ / "setup.log");
  EXPECT_EQ(differing_pixels(done, 40, 365, kAssets + "/install_bar.png"), 0);
  EXPECT_EQ(differing_pixels(done, 373, 212, kAssets + "/ok_normal.png"), 0);
  expect_installed("launcher", 1, "launcher-1");
  expect_installed("game", 1, "game-1");

  // The registration ran, for this root.
  EXPECT_NE(slurp(work_ + "/standin.txt").find("env:KST_INSTALL_ROOT="), std::string::npos);

  click(373 + 30, 212 + 17);  // ok
  EXPECT_EQ(wait_exit(setup, 60s), std::optional<int>(0)) << slurp(dir_ / "setup.log");
  // Wine hands the launcher stand-in, a shell script, to the shell.
  for (int i = 0; i < 100 && !stdfs::exists(home_ + "/launcher-started"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stdfs::exists(home_ + "/launcher-started")) << "the launcher did not start";
}

TEST(WindowWithoutDisplay, PrintsTheErrorAndExitsWithOne) {
  TempDir dir;
  const pid_t setup = spawn({KST_SETUP_E2E, "--root", dir / "KST"},
                            environment({"HOME=" + dir.path()}), dir / "setup.log");
  ASSERT_GT(setup, 0);
  EXPECT_EQ(wait_exit(setup, 30s), std::optional<int>(1));
  const std::string output = slurp(dir / "setup.log");
  EXPECT_TRUE(output.starts_with("Error: ")) << output;
  EXPECT_GT(output.size(), std::string("Error: \n").size());
}

}  // namespace
}  // namespace kvn::test
