// The setup program as a player runs it: the real binary, built for a loopback nginx serving
// releases our release tool made, installing into temporary roots with HOME pointed at a
// temporary profile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "build_paths.h"
#include "child.h"
#include "kill_harness.h"
#include "temp_dir.h"
#include "update_server.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = binary_dir();
const std::string kContent = kBuild + "/setup-content";
const std::string kFixture = std::string(source_dir()) + "/tests/fixtures/setup-release.sh";

void fixture(const std::string& args) {
  ASSERT_EQ(std::system((kFixture + " " + args).c_str()), 0) << args;
}

// Runs `argv` with HOME set to `home` and no XDG_* variables, so that nothing reaches the real
// profile, in the folder `cwd` (this one when empty); returns the exit code.
int run(const std::vector<std::string>& argv, const std::string& home,
        const std::string& cwd = {}) {
  return run_child(argv, ChildOptions().set("HOME", home).unset("XDG_*").in(cwd)).exit_code;
}

std::uint64_t log_size() {
  return read_text(kContent + "/server/access.log").size();
}

// Body bytes of pack ranges nginx sent since the log held `from` bytes.
std::uint64_t pack_bytes_since(std::uint64_t from) {
  std::istringstream log(read_text(kContent + "/server/access.log").substr(from));
  std::uint64_t total = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("/packs/") == std::string::npos) continue;
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

class SetupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture("reset " + kBuild);
    home_ = dir_ / "home";
    stdfs::create_directories(home_);
    root_ = dir_ / "Games/KST";
  }

  int setup(std::vector<std::string> args) {
    args.insert(args.begin(), setup_e2e_program());
    return run(args, home_);
  }
  int install(const std::string& root) { return setup({"--quiet", "--root", root}); }
  int install() { return install(root_); }

  // The installed version folder of a package.
  std::string version_dir(const std::string& package, int version) const {
    return root_ + "/packages/" + package + "/" + std::to_string(version);
  }

  void expect_installed(const std::string& package, int version, const std::string& source) {
    EXPECT_EQ(tree_digests(version_dir(package, version)), tree_digests(source))
        << package << " " << version;
    for (const auto& e : stdfs::recursive_directory_iterator(version_dir(package, version))) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_GE(st.st_nlink, 2u) << e.path() << " is no link to an object";
      EXPECT_EQ(st.st_mode & 0222, 0u) << e.path() << " is writable";
    }
  }

  TempDir dir_;
  std::string home_;
  std::string root_;
};

TEST_F(SetupE2E, InstallReinstallUpdateOfflineAndUninstall) {
  const std::uint64_t before_install = log_size();
  ASSERT_EQ(install(), 0);
  expect_installed("launcher", 1, kContent + "/launcher-1");
  expect_installed("game", 1, kContent + "/game-1");
  EXPECT_GT(pack_bytes_since(before_install), 0u);
  EXPECT_EQ(read_text(root_ + "/.kst-install.json"),
            R"({"product":"kestrune-install-v1","root":")" + root_ + R"(","version":"1.0.27"})");
  EXPECT_EQ(read_text(root_ + "/KestruneLauncher.exe"),
            read_text(kContent + "/launcher-1/KestruneLauncher.exe"));
  EXPECT_EQ(read_text(root_ + "/KST-Uninstall.exe"), read_text(setup_e2e_program()));
  EXPECT_EQ(::access((root_ + "/KestruneLauncher.exe").c_str(), X_OK), 0);
  for (const char* entry :
       {"/Desktop/Kestrune.desktop", "/.local/share/applications/Kestrune.desktop",
        "/.local/share/applications/kestrune-uninstall.desktop"}) {
    EXPECT_NE(read_text(home_ + entry).find(root_), std::string::npos) << entry;
  }

  // Nothing new: no pack is fetched, and the copies and the registration are renewed.
  stdfs::remove(root_ + "/KestruneLauncher.exe");
  const std::uint64_t before_reinstall = log_size();
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(pack_bytes_since(before_reinstall), 0u);
  EXPECT_TRUE(stdfs::exists(root_ + "/KestruneLauncher.exe"));

  // Version 2 downloads only what changed, and version 1 goes.
  fixture("point " + kBuild + " game 2");
  const std::uint64_t before_update = log_size();
  ASSERT_EQ(install(), 0);
  expect_installed("game", 2, kContent + "/game-2");
  EXPECT_FALSE(stdfs::exists(version_dir("game", 1)));
  const std::uint64_t update_bytes = pack_bytes_since(before_update);
  EXPECT_GT(update_bytes, 0u);
  EXPECT_LT(update_bytes, pack_bytes_since(before_install) / 4);

  // Without the server, a complete and valid installation still counts as installed.
  fixture("stop " + kBuild);
  EXPECT_EQ(install(), 0);
  fixture("restart " + kBuild);

  // The uninstaller copy removes what the installation owns, in the background once it has
  // ended, and leaves the player's own file and therefore the folder.
  write_text(root_ + "/my-notes.txt", "mine");
  ASSERT_EQ(run({root_ + "/KST-Uninstall.exe", "--quiet"}, home_), 0);
  // The script runs on after the uninstaller has ended; its last step removes the entries.
  for (int k = 0; k < 300 && stdfs::exists(home_ + "/Desktop/Kestrune.desktop"); ++k)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  for (const char* owned : {"objects", "packages", "state", "KestruneLauncher.exe",
                            "KST-Uninstall.exe", ".kst-install.json"}) {
    EXPECT_FALSE(stdfs::exists(root_ + "/" + owned)) << owned;
  }
  EXPECT_EQ(read_text(root_ + "/my-notes.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(home_ + "/Desktop/Kestrune.desktop"));
  EXPECT_FALSE(stdfs::exists(home_ + "/.local/share/applications/kestrune-uninstall.desktop"));
}

// Polls until `path` is gone; the removal script runs on after the uninstaller has ended.
bool await_gone(const std::string& path) {
  for (int k = 0; k < 300 && stdfs::exists(stdfs::symlink_status(path)); ++k)
    std::this_thread::sleep_for(100ms);
  return !stdfs::exists(stdfs::symlink_status(path));
}

// Folders as players have them (a Turkish user name, CJK, an emoji, spaces) through install,
// registration and uninstall: the marker holds the root's own UTF-8, the entries name it, and
// the uninstaller finds its installation and removes all of it.
TEST_F(SetupE2E, RootsWithTurkishLettersCjkAnEmojiAndSpaces) {
  for (const std::string name :
       {"\xc3\x87"
        "a\xc4\x9flar \xc3\x96z\xc4\x9f\xc3\xbcr \xc4\xb0\xc5\x9f\xc4\xb1k/Oyunlar/KST",
        "\xe6\xb8\xb8\xe6\x88\x8f \xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0/\xf0\x9f\x8e\xae KST"}) {
    const std::string root = dir_ / name;
    SCOPED_TRACE(root);
    // Typed with a trailing separator, kept without it.
    ASSERT_EQ(install(root + "/"), 0);
    EXPECT_EQ(read_text(root + "/.kst-install.json"),
              R"({"product":"kestrune-install-v1","root":")" + root + R"(","version":"1.0.27"})");
    for (const char* entry :
         {"/Desktop/Kestrune.desktop", "/.local/share/applications/Kestrune.desktop",
          "/.local/share/applications/kestrune-uninstall.desktop"}) {
      EXPECT_NE(read_text(home_ + entry).find("\"" + root + "/"), std::string::npos) << entry;
    }
    EXPECT_NE(read_text(home_ + "/.local/share/applications/kestrune-uninstall.desktop")
                  .find("X-Kestrune-InstallLocation=" + root + "\n"),
              std::string::npos);
    ASSERT_EQ(run({root + "/KST-Uninstall.exe", "--quiet"}, home_), 0);
    EXPECT_TRUE(await_gone(root));
    EXPECT_FALSE(stdfs::exists(home_ + "/Desktop/Kestrune.desktop"));
    EXPECT_FALSE(stdfs::exists(home_ + "/.local/share/applications/kestrune-uninstall.desktop"));
  }
}

// The player's launcher runs as root/KestruneLauncher.exe, outside packages: the uninstaller
// refuses as for a running game, and an install that would replace it says Kestrune is running.
TEST_F(SetupE2E, ARunningLauncherIsRunningKestrune) {
  ASSERT_EQ(install(), 0);
  const std::string launcher = root_ + "/KestruneLauncher.exe";
  stdfs::copy_file("/bin/sleep", launcher, stdfs::copy_options::overwrite_existing);
  std::optional<RunningChild> running(std::in_place, std::vector<std::string>{launcher, "60"},
                                      ChildOptions().streams(Stream::Discard, Stream::Discard));
  ASSERT_TRUE(running->started());
  EXPECT_EQ(install(), 228);
  EXPECT_EQ(run({root_ + "/KST-Uninstall.exe", "--quiet"}, home_), 222);
  running.reset();
  for (const char* owned : {"objects", "packages", "state", "KestruneLauncher.exe",
                            "KST-Uninstall.exe", ".kst-install.json"}) {
    EXPECT_TRUE(stdfs::exists(root_ + "/" + owned)) << owned;
  }
  EXPECT_EQ(read_text(launcher), read_text("/bin/sleep"));
  // Closed, it is replaced.
  EXPECT_EQ(install(), 0);
  EXPECT_EQ(read_text(launcher), read_text(kContent + "/launcher-1/KestruneLauncher.exe"));
}

// Started from inside the root (as a file manager starts it), the uninstaller still removes the
// root itself at the end.
TEST_F(SetupE2E, AnUninstallerStartedInsideTheRootRemovesTheRoot) {
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(run({root_ + "/KST-Uninstall.exe", "--quiet"}, home_, root_), 0);
  EXPECT_TRUE(await_gone(root_));
}

TEST_F(SetupE2E, FirstInstallWithoutTheServerIsANetworkFailure) {
  fixture("stop " + kBuild);
  EXPECT_EQ(install(), 226);
  fixture("restart " + kBuild);
  EXPECT_EQ(install(), 0);  // the folder and marker of the failed try are reused
  expect_installed("game", 1, kContent + "/game-1");
}

TEST_F(SetupE2E, ServerErrorsAreNetworkFailures) {
  write_text(kContent + "/server/packs-unavailable", "");  // nginx answers 503 for packs
  struct Restore {
    ~Restore() { std::remove((kContent + "/server/packs-unavailable").c_str()); }
  } restore;
  EXPECT_EQ(install(), 226);
}

TEST_F(SetupE2E, RefusedReleasesLeaveTheInstallationAsItWas) {
  ASSERT_EQ(install(), 0);
  fixture("point " + kBuild + " game 2");
  ASSERT_EQ(install(), 0);
  struct Case {
    const char* name;
    std::string prepare;  // fixture arguments
  };
  for (const Case& c : std::vector<Case>{
           {"same version, other manifest",
            "publish " + kBuild + " 2 2026-01-05T00:00:00Z 3650 " + kContent + "/game-1"},
           {"expired", "publish " + kBuild + " 3 2025-01-01T00:00:00Z 1"},
       }) {
    fixture("reset " + kBuild);
    fixture(c.prepare);
    EXPECT_EQ(install(), 229) << c.name;
    expect_installed("game", 2, kContent + "/game-2");
  }
}

// A content network may serve yesterday's channel pointer for a while after a release. A sound
// newer installation then stays as it is, fetching nothing; one that cannot be used as it is
// is still never replaced by the older release.
TEST_F(SetupE2E, AnOlderPointerLeavesANewerInstallationAlone) {
  ASSERT_EQ(install(), 0);
  fixture("point " + kBuild + " game 2");
  ASSERT_EQ(install(), 0);
  fixture("reset " + kBuild);  // the pointer names version 1 again
  const std::uint64_t before = log_size();
  EXPECT_EQ(install(), 0);
  expect_installed("game", 2, kContent + "/game-2");
  EXPECT_FALSE(stdfs::exists(version_dir("game", 1)));
  EXPECT_EQ(pack_bytes_since(before), 0u);

  // A file of version 2 gone together with its object: nothing can put it back offline.
  const std::string gone = version_dir("game", 2) + "/data/new.bin";
  struct stat st {};
  ASSERT_EQ(::lstat(gone.c_str(), &st), 0);
  for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/objects")) {
    struct stat other {};
    if (e.is_regular_file() && ::lstat(e.path().c_str(), &other) == 0 && other.st_ino == st.st_ino)
      stdfs::remove(e.path());
  }
  stdfs::remove(gone);
  EXPECT_EQ(install(), 229);
  EXPECT_FALSE(stdfs::exists(version_dir("game", 1)));
}

TEST_F(SetupE2E, TamperedPackIsRefused) {
  // Flip one byte in the middle of every pack: every chunk read from them fails its digest.
  for (const auto& e : stdfs::recursive_directory_iterator(kContent + "/served/update/packs")) {
    if (!e.is_regular_file()) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(stdfs::file_size(e.path()) / 2));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(stdfs::file_size(e.path()) / 2));
    f.put(static_cast<char>(c ^ 0x40));
  }
  EXPECT_EQ(install(), 229);
  EXPECT_FALSE(stdfs::exists(version_dir("game", 1)));
}

TEST_F(SetupE2E, UnusableRootsAreRefusedBeforeAnythingIsWritten) {
  write_text(dir_ / "file", "x");
  stdfs::create_directories(dir_ / "real/KST");
  stdfs::create_symlink(dir_ / "real", dir_ / "link");
  stdfs::create_directories(dir_ / "foreign/KST");
  write_text(dir_ / "foreign/KST/save.dat", "x");
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  for (const Case& c : std::vector<Case>{
           {{"--quiet"}, 201},
           {{"--quiet", "--root"}, 201},
           {{"--quiet", "--root", "Games/KST"}, 201},
           {{"--quiet", "--root", "/tmp"}, 201},
           {{"--quiet", "--root", dir_ / "a/../KST"}, 201},
           {{"--quiet", "--root", dir_ / "q\"x/KST"}, 201},
           {{"--quiet", "--root", dir_ / "file/KST"}, 202},
           {{"--quiet", "--root", dir_ / "link/KST"}, 202},
           {{"--quiet", "--root", dir_ / "foreign/KST"}, 204},
       }) {
    EXPECT_EQ(setup(c.args), c.exit) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_FALSE(stdfs::exists(dir_ / "real/KST/.kst-install.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "foreign/KST/.kst-install.json"));
}

// A root too long for the game's deepest path is refused as a folder, with how long the
// folder's path may be; a root of exactly that length installs.
TEST_F(SetupE2E, ARootTooLongForTheGameSaysHowLongItMayBe) {
  // `base` and names of up to 50 characters, to `length` characters in all.
  const auto root_of = [](std::string root, std::size_t length) {
    while (root.size() < length) {
      const bool separator =
          root.size() % 51 == 0 && root.back() != '/' && root.size() + 1 < length;
      root += separator ? '/' : 'k';
    }
    return root;
  };
  const std::string too_long = root_of(dir_ / "long/", 250);
  const ChildResult refused = run_child(
      {setup_e2e_program(), "--quiet", "--root", too_long},
      ChildOptions().set("HOME", home_).unset("XDG_*").streams(Stream::Discard, Stream::Capture));
  ASSERT_EQ(refused.exit_code, 201) << refused.errors;
  const std::string said = "The folder's path is too long for the game: it may have at most ";
  const std::size_t at = refused.errors.find(said);
  ASSERT_NE(at, std::string::npos) << refused.errors;
  const std::size_t limit = std::stoul(refused.errors.substr(at + said.size()));
  ASSERT_LT(limit, too_long.size());
  ASSERT_GT(limit, (dir_ / "fits/").size());
  EXPECT_EQ(install(root_of(dir_ / "fits/", limit + 1)), 201);
  EXPECT_EQ(install(root_of(dir_ / "fits/", limit)), 0);
}

TEST_F(SetupE2E, TheUninstallerRefusesWhatIsNotItsOwnStillRunningOrLocked) {
  // Installed with a trailing separator: the root is the same folder without it, so either
  // spelling reinstalls in place.
  const std::string slash = dir_ / "Slash/KST";
  ASSERT_EQ(install(slash + "/"), 0);
  EXPECT_EQ(install(slash), 0);
  ASSERT_EQ(install(), 0);

  // A program started from inside packages keeps everything in place.
  stdfs::create_directories(root_ + "/packages/tools");
  stdfs::copy_file("/bin/sleep", root_ + "/packages/tools/sleep");
  std::optional<RunningChild> running(
      std::in_place, std::vector<std::string>{root_ + "/packages/tools/sleep", "30"},
      ChildOptions().streams(Stream::Discard, Stream::Discard));
  ASSERT_TRUE(running->started());
  EXPECT_EQ(run({root_ + "/KST-Uninstall.exe", "--quiet"}, home_), 222);
  running.reset();
  EXPECT_TRUE(stdfs::exists(root_ + "/.kst-install.json"));

  // An update holds the root lock: the uninstaller waits its while and gives up as the setup
  // program does, with everything in place.
  const int lock = ::open((root_ + "/state/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run({root_ + "/KST-Uninstall.exe", "--quiet"}, home_), 228);
  ::close(lock);
  for (const char* name : {"objects", "packages", "KST-Uninstall.exe", ".kst-install.json"}) {
    EXPECT_TRUE(stdfs::exists(root_ + "/" + name)) << name;
  }

  // A copy of the uninstaller in a folder that holds no installation.
  stdfs::create_directories(dir_ / "elsewhere/Games/KST");
  stdfs::copy_file(setup_e2e_program(), dir_ / "elsewhere/Games/KST/KST-Uninstall.exe");
  EXPECT_EQ(run({dir_ / "elsewhere/Games/KST/KST-Uninstall.exe", "--quiet"}, home_), 221);
}

TEST_F(SetupE2E, ASecondInstallerWaitsForTheLockThenGivesUp) {
  ASSERT_EQ(install(), 0);
  int fd = ::open((root_ + "/state/lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(install(), 228);
  ::close(fd);
  EXPECT_EQ(install(), 0);
}

TEST_F(SetupE2E, AnUnwritableFolderIsPermissionDenied) {
  // Everything here runs as root, which ignores write bits: the program runs as nobody.
  stdfs::create_directories(dir_ / "locked");
  stdfs::permissions(
      dir_.path(), stdfs::perms::owner_all | stdfs::perms::others_exec | stdfs::perms::group_exec);
  stdfs::permissions(dir_ / "locked", stdfs::perms::owner_all | stdfs::perms::others_read |
                                          stdfs::perms::others_exec);
  int code = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  setup_e2e_program(), "--quiet", "--root", dir_ / "locked/Games/KST"},
                 "/nonexistent");
  EXPECT_EQ(code, 205);
}

TEST_F(SetupE2E, AnInterruptedInstallResumesToACorrectTree) {
  fixture("point " + kBuild + " game 2");
  KillHarness harness(0, 8, 1500ms);
  harness.run({setup_e2e_program(), "--quiet", "--root", root_});
  ASSERT_EQ(install(), 0) << "seed " << harness.seed();
  expect_installed("launcher", 1, kContent + "/launcher-1");
  expect_installed("game", 2, kContent + "/game-2");
  EXPECT_TRUE(stray_entries(root_).empty()) << "seed " << harness.seed();
}

}  // namespace
}  // namespace kvn::test
