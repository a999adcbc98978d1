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
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = KST_BINARY_DIR;
const std::string kAssets = std::string(KST_SOURCE_DIR) + "/kvn-installer/assets";
const std::string kFixture = std::string(KST_SOURCE_DIR) + "/tests/fixtures/setup-release.sh";
const std::string kShots = kBuild + "/window-shots";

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
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    home_ = dir_ / "home";
    root_ = dir_ / "Games/KST";
    stdfs::create_directories(home_);
    stdfs::create_directories(kShots);
  }

  std::string x(const std::string& command) {
    return shell("DISPLAY=" + display_.name() + " " + command + " 2>/dev/null");
  }
  // The window's top-left corner on the screen, once it exists.
  std::optional<std::pair<int, int>> find_window() {
    for (int i = 0; i < 200; ++i) {
      std::istringstream geometry(
          x("xdotool search --name '^Kestrune Installer$' getwindowgeometry --shell"));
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
  const std::string done = kShots + "/done-en.png";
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
