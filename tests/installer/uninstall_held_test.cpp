// A file of the installation that a program holds open while the uninstaller runs: everything
// else goes, the held file is tried again for a few seconds, and when it stays the uninstaller
// ends with I228 and names it, the marker and the uninstaller left so that it can be run again;
// a file let go while it is tried again goes like the rest. On Windows a program of ours holds
// the file (held_open.exe) as a game or an editor does; POSIX deletes a file that is held open,
// so there the removal of the file fails in the platform layer, as Windows' does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_fs.h"
#include "install/driver.h"
#include "install/marker.h"
#include "install/uninstall.h"
#include "platform/path_syntax.h"
#include "temp_dir.h"
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "child_report.h"
#include "host/process_launch.h"
#endif

namespace kvn::installer {
namespace {

using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Lets the test act at each pause between the removal's tries, which it does not wait out.
class PausingFs : public test::FaultFs {
 public:
  std::function<void()> on_pause;
  void pause(std::chrono::milliseconds duration) override {
    if (on_pause) on_pause();
    FaultFs::pause(duration);
  }
};

#ifdef _WIN32
std::string beside_this_program(const std::string& name) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path;
  for (DWORD i = 0; i < n; ++i) path += static_cast<char>(self[i]);  // the build folder is ASCII
  return path.substr(0, path.find_last_of('\\') + 1) + name;
}

// The stand-in takes the place of the system's PowerShell, which runs the removal script.
void install_standin() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const fs::path folder = fs::path(std::wstring(system, n)) / "WindowsPowerShell" / "v1.0";
  fs::create_directories(folder);
  // The other tests of the prefix put the same stand-in there and may be running it: one that is
  // there already stays.
  const fs::path standin = beside_this_program("powershell.exe");
  std::error_code there;
  if (fs::file_size(folder / "powershell.exe", there) == fs::file_size(standin)) return;
  fs::copy_file(standin, folder / "powershell.exe", fs::copy_options::overwrite_existing);
}

// held_open.exe holding `path` until released.
class Holder {
 public:
  Holder(const std::string& path, PausingFs&, const TempDir& dir)
      : ready_(dir / "held"), stop_(dir / "release") {
    host::LaunchSpec spec;
    spec.program = beside_this_program("held_open.exe");
    spec.arguments = {path, ready_, stop_};
    auto started = host::start_process(spec);
    EXPECT_TRUE(started) << started.error().text;
    if (started) process_ = std::move(*started);
    for (int i = 0; i < 3000 && process_ && !fs::exists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(ready_));
  }
  ~Holder() { release(); }
  void release() {
    if (!process_) return;
    write_text(stop_, "");
    EXPECT_EQ(process_->wait().value_or(-1), 0);
    process_.reset();
  }

 private:
  std::string ready_;
  std::string stop_;
  std::unique_ptr<host::ChildProcess> process_;
};
#else
// The removal of `path` fails until released, as Windows fails the deletion of a held file.
class Holder {
 public:
  Holder(const std::string& path, PausingFs& fs, const TempDir&) {
    fs.fail_when([this, path](const std::string& op, const std::string& at) {
      return held_ && op == "remove" && at == path;
    });
  }
  void release() { held_ = false; }

 private:
  bool held_ = true;
};
#endif

class UninstallHeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    install_standin();
    test::set_variable("KST_STANDIN_OUT", dir_ / "standin.txt");
    test::set_variable("KST_STANDIN_EXIT", "0");
#else
    test::set_variable("HOME", dir_ / "home");
    test::set_variable("XDG_DATA_HOME", dir_ / "data");
    test::set_variable("XDG_CONFIG_HOME", dir_ / "config");
#endif
    write_text(in_root("objects/ab/abcdef"), "object");
    write_text(held_, "game data");
    write_text(in_root("state/lock"), "");
    write_text(in_root(kLauncherExecutable), "launcher");
    write_text(in_root(kUninstallerExecutable), "uninstaller");
    write_text(in_root(kMarkerName), marker_text(root_));
  }

  // The path of `relative` ('/'-separated) in the root, as the player reads it here.
  std::string in_root(std::string relative) const {
    for (char& c : relative) {
      if (c == '/') c = preferred_separator();
    }
    return path_join(root_, relative);
  }
  bool there(const std::string& relative) const {
    return fs::exists(fs::symlink_status(in_root(relative)));
  }

  TempDir dir_;
  std::string root_ = normalize_install_root(dir_ / "KST");
  std::string held_ = in_root("packages/game/7/Game.dat");
  PausingFs fs_;
};

TEST_F(UninstallHeldTest, AFileHeldForGoodStaysNamedAndTheRestGoes) {
  Holder holder(path_join(root_ + "/packages/game/7", "Game.dat"), fs_, dir_);
  const InstallResult result = run_uninstall(root_, fs_);
  EXPECT_EQ(result, codes::kInstallationBusy);
  EXPECT_EQ(result.files_in_use(), std::vector<std::string>{held_});
  // Tried again before it was given up.
  EXPECT_FALSE(fs_.pauses().empty());
  EXPECT_TRUE(there("packages/game/7/Game.dat"));
  for (const char* gone : {"objects", "state", kLauncherExecutable}) {
    EXPECT_FALSE(there(gone)) << gone;
  }
  // What runs the uninstaller again once the file is free.
  EXPECT_TRUE(there(kUninstallerExecutable));
  EXPECT_TRUE(there(kMarkerName));
  holder.release();
  EXPECT_EQ(run_uninstall(root_, fs_), InstallResult::success());
  EXPECT_FALSE(there("packages"));
}

TEST_F(UninstallHeldTest, AFileLetGoWhileTriedAgainGoesToo) {
  Holder holder(path_join(root_ + "/packages/game/7", "Game.dat"), fs_, dir_);
  fs_.on_pause = [&] { holder.release(); };
  const InstallResult result = run_uninstall(root_, fs_, "in use");
  EXPECT_EQ(result, InstallResult::success());
  EXPECT_TRUE(result.files_in_use().empty());
  for (const char* gone : {"objects", "packages", "state", kLauncherExecutable}) {
    EXPECT_FALSE(there(gone)) << gone;
  }
#ifdef _WIN32
  // The removal script, which deletes the uninstaller and the marker once the uninstaller has
  // ended, tries them again the same way and, with the window's notice, names what stays.
  const std::optional<test::ChildReport> script = test::await_child_report(dir_ / "standin.txt");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->values.at("env:KST_HELD_ATTEMPTS"), "20");
  EXPECT_EQ(script->values.at("env:KST_HELD_PAUSE_MS"), "250");
  EXPECT_EQ(script->values.at("env:KST_FILES_IN_USE"), "in use");
  EXPECT_EQ(script->values.at("env:KST_NOTICE_CAPTION"), "Kestrune Installer");
#endif
}

}  // namespace
}  // namespace kvn::installer
