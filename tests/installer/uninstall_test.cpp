// The uninstaller's removal in the program itself: everything the installation owns goes through
// the root held open, under the root lock, and nothing outside the root is ever reached: not
// through a link inside, not through a folder swapped for a link while the removal runs, not
// through a parent swapped once the checks have passed. POSIX: links, a second account, flock.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "install/marker.h"
#include "install/scripts.h"
#include "install/uninstall.h"
#include "link_swap_fs.h"
#include "local_accounts.h"
#include "temp_dir.h"

namespace kvn::installer {
namespace {

using test::read_text;
using test::set_variable;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

const std::vector<std::string> kOwned = {
    "objects",           "packages",         "state", "KestruneLauncher.exe",
    "KST-Uninstall.exe", ".kst-install.json"};

// Polls until `path` is gone: the removal script runs on in the background.
bool await_gone(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (!fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The parent process id and the name of process `pid`, from /proc; nothing when it is gone.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  // ") S 1234 ...": the state, then the parent.
  const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return std::make_pair(parent, stat.substr(open + 1, close - open - 1));
}

// Waits until the removal script started by `uninstaller` waits for it to end: the script is a
// child of the uninstaller, and while it waits it has a "sleep" of its own.
bool await_script_waiting(pid_t uninstaller) {
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::pair<pid_t, std::pair<pid_t, std::string>>> processes;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
      if (auto about = parent_and_name(pid)) processes.emplace_back(pid, *about);
    }
    for (const auto& script : processes) {
      if (script.second.first != uninstaller) continue;
      for (const auto& child : processes) {
        if (child.second.first == script.first && child.second.second == "sleep") return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_variable("HOME", dir_ / "home");
    set_variable("XDG_DATA_HOME", dir_ / "data");
    set_variable("XDG_CONFIG_HOME", dir_ / "config");
    fs::create_directories(dir_ / "home");
  }

  // An installation as the driver leaves it: read-only objects in read-only folders, hard links
  // to them in packages, the lock, both executables and the marker.
  static void make_install(const std::string& root) {
    write_text(root + "/objects/ab/abcdef", "object");
    fs::create_directories(root + "/packages/game/7");
    fs::create_hard_link(root + "/objects/ab/abcdef", root + "/packages/game/7/Game.exe");
    write_text(root + "/state/lock", "");
    write_text(root + "/KestruneLauncher.exe", "launcher");
    write_text(root + "/KST-Uninstall.exe", "uninstaller");
    write_text(root + "/.kst-install.json", marker_text(root));
    fs::permissions(root + "/objects/ab/abcdef", fs::perms::owner_read | fs::perms::group_read);
    for (const char* folder : {"/objects/ab", "/objects"}) {
      fs::permissions(root + folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }

  static std::vector<std::string> owned_present(const std::string& root) {
    std::vector<std::string> present;
    for (const std::string& name : kOwned) {
      if (fs::exists(fs::symlink_status(root + "/" + name))) present.push_back(name);
    }
    return present;
  }

  std::string uninstall_entry() { return dir_ / "data/applications/kestrune-uninstall.desktop"; }

  TempDir dir_;
  std::string root_ = dir_ / "Games/KST";
  std::string other_ = dir_ / "Other/KST";
};

// Everything the installation owns goes, links inside it as links, and what they name stays; so
// do the player's own files.
TEST_F(UninstallTest, RemovesWhatTheInstallationOwnsAndNothingElse) {
  make_install(root_);
  write_text(root_ + "/my notes.txt", "mine");
  write_text(dir_ / "precious/file", "user data");
  fs::create_symlink(dir_ / "precious/file", root_ + "/packages/game/7/data");
  fs::create_directory_symlink(dir_ / "precious", root_ + "/packages/game/saves");
  fs::create_directory_symlink(dir_ / "precious", root_ + "/state/chunks");
  EXPECT_EQ(run_uninstall(root_), InstallResult::success());
  EXPECT_TRUE(owned_present(root_).empty()) << owned_present(root_).front();
  EXPECT_EQ(read_text(root_ + "/my notes.txt"), "mine");
  EXPECT_EQ(read_text(dir_ / "precious/file"), "user data");
}

// Another account swaps the root's parent for a link to the folder of another installation as
// soon as the removal has begun: the removal stays in the root it opened, and the other
// installation stays whole.
TEST_F(UninstallTest, AParentSwappedForALinkDuringTheRemovalLeadsNowhereElse) {
  make_install(root_);
  make_install(other_);
  const auto before = owned_present(other_);
  test::LinkSwapFs swapping(dir_ / "Games", dir_ / "Other");
  EXPECT_EQ(run_uninstall(root_, swapping), InstallResult::success());
  EXPECT_TRUE(swapping.swapped());
  EXPECT_EQ(owned_present(other_), before);
  EXPECT_EQ(read_text(other_ + "/packages/game/7/Game.exe"), "object");
  EXPECT_TRUE(owned_present(dir_ / "Games.moved-aside/KST").empty());
}

// The same swap once every check has passed and the removal script waits for the uninstaller to
// end, the gap a removal by the script after that wait left open: the uninstaller runs in a
// child that stays until the swap is made.
TEST_F(UninstallTest, AParentSwappedForALinkAfterTheChecksLeadsNowhereElse) {
  make_install(root_);
  make_install(other_);
  ASSERT_EQ(run_system_script(registration_script(), root_, std::nullopt),
            InstallResult::success());
  const auto before = owned_present(other_);
  int done[2];
  int go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char result = run_uninstall(root_).ok() ? '0' : '1';
    (void)!::write(done[1], &result, 1);
    char byte;
    (void)!::read(go[0], &byte, 1);
    std::_Exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(done[0], &result, 1), 1);
  EXPECT_EQ(result, '0');
  ASSERT_TRUE(await_script_waiting(child));
  fs::rename(dir_ / "Games", dir_ / "Games.moved-aside");
  fs::create_directory_symlink(dir_ / "Other", dir_ / "Games");
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {done[0], done[1], go[0], go[1]}) ::close(fd);
  // The script's last steps remove the profile's entries; by then it has deleted all it would.
  EXPECT_TRUE(await_gone(uninstall_entry()));
  EXPECT_EQ(owned_present(other_), before);
  EXPECT_TRUE(owned_present(dir_ / "Games.moved-aside/KST").empty());
}

// An update holds the root lock (here another process, as the engine holds it): the uninstaller
// waits its while, then gives up with the setup program's busy code and removes nothing.
TEST_F(UninstallTest, ALockHeldElsewhereIsI228AndNothingGoes) {
  make_install(root_);
  const std::string ready = dir_ / "held";
  const std::string release = dir_ / "release";
  host::LaunchSpec holder;
  holder.program = "/usr/bin/flock";
  holder.arguments = {"--exclusive", root_ + "/state/lock", "/bin/sh", "-c",
                      ": >\"$READY\"; while [ ! -e \"$RELEASE\" ]; do sleep 0.05; done"};
  holder.environment = {{"READY", ready}, {"RELEASE", release}};
  auto held = host::start_process(holder);
  ASSERT_TRUE(held) << held.error().text;
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_EQ(run_uninstall(root_), codes::kInstallationBusy);
  EXPECT_EQ(owned_present(root_), kOwned);
  write_text(release, "");
  EXPECT_EQ((*held)->wait().value_or(-1), 0);
  EXPECT_EQ(run_uninstall(root_), InstallResult::success());
  EXPECT_TRUE(owned_present(root_).empty());
}

// Permissions count only for an ordinary user: the player, who owns the installation, removes it,
// read-only objects and folders included.
TEST_F(UninstallTest, ThePlayerRemovesReadOnlyObjectsAndFolders) {
  make_install(root_);
  const test::LocalAccount& player = test::player_account();
  fs::permissions(dir_.path(), fs::perms::all);
  for (const std::string& folder : {dir_.path(), dir_ / "Games", dir_ / "home"}) {
    test::give_to(player, folder);
  }
  test::give_to(player, root_, /*recursive=*/true);
  const int code = test::run_as(player, [&] { return run_uninstall(root_).exit_code(); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(owned_present(root_).empty());
}

}  // namespace
}  // namespace kvn::installer
