// Faults of the machine under the setup program: a full disk (a small tmpfs), a read-only mount,
// an installation the user may not write, a version in use by a running program and two
// installers into one root at once. Each must end in a correct tree or a clean failure that the
// next run repairs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "child.h"
#include "https_test_server.h"
#include "install/driver.h"
#include "setup_runner.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void figure(const std::string& name, const std::string& text) {
  std::printf("[ figure ] %s: %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

class MachineFaults : public SetupProgramTest {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` at dir/disk, the root below it.
  bool mount_disk(const std::string& size) {
    mounted_ = dir_ / "disk";
    stdfs::create_directories(mounted_);
    if (::mount("tmpfs", mounted_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      mounted_.clear();
      return false;
    }
    root_ = mounted_ + "/Games/KST";
    return true;
  }
  bool remount(const std::string& options, unsigned long flags = 0) {
    return ::mount("tmpfs", mounted_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
  }

  void expect_installed(int game) {
    EXPECT_EQ(file_digests(root_ + "/packages/launcher/1"), file_digests(kContent + "/launcher-1"));
    EXPECT_EQ(file_digests(root_ + "/packages/game/" + std::to_string(game)),
              file_digests(kContent + "/game-" + std::to_string(game)));
    for (const auto& [path, what] : snapshot(root_)) {
      EXPECT_EQ(path.find(".stage-"), std::string::npos) << path;
      EXPECT_EQ(path.find(".trash-"), std::string::npos) << path;
      EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
  }

  std::string mounted_;
};

TEST_F(MachineFaults, TooLittleFreeSpaceIsRefusedBeforeWritingAndTheNextRunCompletes) {
  if (!mount_disk("64m")) GTEST_SKIP() << "this system refuses to mount a tmpfs";
  EXPECT_EQ(install(), 227);
  EXPECT_FALSE(stdfs::exists(root_ + "/packages/launcher/1"));
  ASSERT_TRUE(remount("size=400m"));
  EXPECT_EQ(install(), 0);
  expect_installed(1);
}

TEST_F(MachineFaults, ADiskThatFillsUpDuringTheInstallFailsCleanlyAndTheNextRunCompletes) {
  if (!mount_disk("400m")) GTEST_SKIP() << "this system refuses to mount a tmpfs";
  ASSERT_TRUE(content_fixture("point", "game 2"));
  std::map<int, int> outcomes;
  // Another program fills the disk at a different moment of each round, after the free-space
  // check has passed: every write of the installer may meet the full disk.
  for (int delay_ms : {0, 10, 30, 60, 100, 200, 400}) {
    remove_all(mounted_ + "/Games");
    RunningChild setup(install_argv(),
                       ChildOptions().set("HOME", home_).streams(Stream::Inherit, Stream::Inherit));
    ASSERT_TRUE(setup.started());
    for (int i = 0; i < 2000 && !stdfs::exists(root_ + "/state/lock"); ++i)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string filler = mounted_ + "/filler";
    std::system(("dd if=/dev/zero of=" + filler + " bs=1M status=none 2>/dev/null").c_str());
    const int code = setup.wait();
    // 227 from the free-space check, 207 from a write, 209 from the copy of the uninstaller.
    EXPECT_TRUE(code == 0 || code == 207 || code == 209 || code == 227) << code;
    ++outcomes[code];
    std::remove(filler.c_str());
    EXPECT_EQ(install(), 0) << "after a full disk with exit " << code;
    expect_installed(2);
  }
  std::string text;
  for (const auto& [code, count] : outcomes)
    text += std::to_string(count) + " x exit " + std::to_string(code) + "; ";
  figure("disk filled during the install (7 rounds)", text + "every next run exit 0");
}

TEST_F(MachineFaults, AReadOnlyMountChangesNothing) {
  if (!mount_disk("400m")) GTEST_SKIP() << "this system refuses to mount a tmpfs";
  ASSERT_EQ(install(), 0);
  const auto before = snapshot(root_);
  ASSERT_TRUE(remount("size=400m", MS_RDONLY));
  ASSERT_TRUE(content_fixture("point", "game 2"));
  // The installation marker is the first thing written: its failure is the code.
  const int code = install();
  EXPECT_EQ(code, 206);
  ASSERT_TRUE(remount("size=400m"));
  EXPECT_EQ(snapshot(root_), before);
  figure("read-only mount", "exit " + std::to_string(code));
  EXPECT_EQ(install(), 0);
  expect_installed(2);
}

TEST_F(MachineFaults, AnInstallationTheUserMayNotWriteChangesNothing) {
  ASSERT_EQ(install(), 0);
  const auto before = snapshot(root_);
  ASSERT_TRUE(content_fixture("point", "game 2"));
  // Everything here runs as root, which ignores write bits: the update runs as nobody.
  for (std::string d = root_; d != dir_.path(); d = stdfs::path(d).parent_path())
    ::chmod(d.c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0755);
  const int code = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", KST_SETUP_E2E, "--quiet", "--root", root_},
                               "/nonexistent");
  // Over an existing installation the marker is the first write that fails.
  EXPECT_EQ(code, 206);
  auto after = snapshot(root_);
  EXPECT_EQ(after, before) << snapshot_diff(before, after);
}

TEST_F(MachineFaults, AVersionInUseIsKeptWholeNeverHalfSwitched) {
  ASSERT_EQ(install(), 0);
  // A program started from the installed version, as the game would be.
  const std::string program = root_ + "/packages/game/1/bin/running";
  stdfs::copy_file("/bin/sleep", program);
  std::optional<RunningChild> running(std::in_place, std::vector<std::string>{program, "60"},
                                      ChildOptions().streams(Stream::Discard, Stream::Discard));
  ASSERT_TRUE(running->started());
  ASSERT_TRUE(content_fixture("point", "game 2"));
  const int code = install();
  running.reset();
  EXPECT_TRUE(code == 0 || code == 228) << code;
  if (code == 0) {
    expect_installed(2);
  } else {
    EXPECT_FALSE(stdfs::exists(root_ + "/packages/game/2"));
  }
  if (stdfs::exists(root_ + "/packages/game/1")) {
    auto kept = file_digests(root_ + "/packages/game/1");
    kept.erase("bin/running");
    EXPECT_EQ(kept, file_digests(kContent + "/game-1")) << "the version in use was changed";
  }
  figure("version in use during an update",
         "exit " + std::to_string(code) + ", version 1 " +
             (stdfs::exists(root_ + "/packages/game/1") ? "kept" : "removed"));
  EXPECT_EQ(install(), 0);
  expect_installed(2);
}

TEST_F(MachineFaults, TwoInstallersIntoOneRootAtOnce) {
  ASSERT_TRUE(content_fixture("point", "game 2"));
  int codes[2] = {-1, -1};
  std::thread other([&] { codes[1] = install(); });
  codes[0] = install();
  other.join();
  for (int code : codes) EXPECT_TRUE(code == 0 || code == 228) << code;
  EXPECT_TRUE(codes[0] == 0 || codes[1] == 0);
  expect_installed(2);
  figure("two installers at once",
         "exits " + std::to_string(codes[0]) + " and " + std::to_string(codes[1]));
  EXPECT_EQ(install(), 0);
}

// The programs the setup program copies into the root are replaced under the root's lock, as the
// packages are: two setup programs at once shared one temporary copy of each, and one failed
// (exit 210) when the other had renamed that copy into place.
TEST_F(MachineFaults, TheProgramsInTheRootAreReplacedUnderTheRootLock) {
  class ChecksTheLock : public FileSystemWrapper {
   public:
    explicit ChecksTheLock(std::string lock)
        : FileSystemWrapper(FileSystem::native()), lock_(std::move(lock)) {}
    FsStatus copy_file(const std::string& from, const std::string& to) override {
      if (to.ends_with(".installing")) {
        auto other = FileSystem::native().open_exclusive(lock_);
        const bool held = !other && other.error().sharing_violation;
        copies.push_back(std::string(name_of(to)) + (held ? " under the lock" : " unlocked"));
      }
      return FileSystemWrapper::copy_file(from, to);
    }
    std::vector<std::string> copies;

   private:
    std::string lock_;
  } fs(root_ + "/state/lock");
  ScopedEnv home("HOME", home_.c_str());
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  installer::DriverSettings settings = installer::default_settings();
  const std::string url = read_text(kBuild + "/setup-e2e/content-url.txt");
  settings.content_url = url.substr(0, url.find_last_not_of('\n') + 1);
  settings.trust_roots_text = read_text(kBuild + "/setup-e2e/trust-roots.txt");
  settings.root_store =
      std::make_shared<const RootStore>(RootStore{read_text(kBuild + "/test-pki/ca.pem")});
  settings.register_installation = [](const std::string&) {
    return installer::InstallResult::success();
  };
  settings.fs = &fs;
  CancelFlag cancel{false};
  EXPECT_EQ(installer::run_install(settings, root_, {}, cancel),
            installer::InstallResult::success());
  EXPECT_EQ(fs.copies, (std::vector<std::string>{"KestruneLauncher.installing under the lock",
                                                 "KST-Uninstall.installing under the lock"}));
  expect_installed(1);
}

}  // namespace
}  // namespace kvn::test
