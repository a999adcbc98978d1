// Faults of the machine under the setup program: a full disk (a small tmpfs), a read-only mount,
// an installation the user may not write, a version in use by a running program and two
// installers into one root at once. Each must end in a correct tree or a clean failure that the
// next run repairs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "child.h"
#include "https_test_server.h"
#include "install/driver.h"
#include "install/marker.h"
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

  // The driver's settings for the fixture's content server, over `fs`, registering nothing.
  installer::DriverSettings driver_settings(FileSystem& fs) const {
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
    return settings;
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
    // The disk fills once the setup program holds the root's lock, however long a loaded
    // machine takes to get there: filled before its marker, the run ends with 206 instead.
    for (int i = 0; i < 60000 && setup.running() && !stdfs::exists(root_ + "/state/lock"); ++i)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string filler = mounted_ + "/filler";
    std::system(("dd if=/dev/zero of=" + filler + " bs=1M status=none 2>/dev/null").c_str());
    const int code = setup.wait();
    // Whichever write meets the full disk (the engine's, the copy of the launcher or of the
    // uninstaller), the player is told to free space.
    EXPECT_TRUE(code == 0 || code == 227) << code;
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
                                "--clear-groups", setup_e2e_program(), "--quiet", "--root", root_},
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

// A moment one setup program reaches that another waits for, at most for a while: a program
// that never reaches it must not hang the test.
class Moment {
 public:
  void happen() {
    std::lock_guard lock(mu_);
    happened_ = true;
    cv_.notify_all();
  }
  void await() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [this] { return happened_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool happened_ = false;
};

// Two setup programs into one root at once (a double click), the second looking at the folder
// just as the first begins to fill it: the first writes its marker only after the second's first
// look at the folder, and the second's next look waits until the first holds the root's lock.
// The second once read the missing marker first and listed the folder after, found the first's
// marker and state folder there, and ended with 204 ("not empty and not ours"). In either order
// of starting, with the folder made beforehand (empty, as a player makes one) or by the first.
TEST_F(MachineFaults, ASecondInstallerAtOnceNeverBlamesTheFolderForTheFirstOnesWork) {
  struct Order {
    bool root_made_beforehand;
    const char* what;
  };
  for (const Order order : {Order{true, "an empty folder made beforehand"},
                            Order{false, "a folder the first program makes"}}) {
    SCOPED_TRACE(order.what);
    remove_all(dir_ / "Games");
    if (order.root_made_beforehand) stdfs::create_directories(root_);
    Moment root_made, second_looked, first_locked;
    if (order.root_made_beforehand) root_made.happen();
    // The first: makes the root, waits for the second's look before its marker, holds the lock.
    class First : public FileSystemWrapper {
     public:
      First(const std::string& root, Moment& made, Moment& looked, Moment& locked)
          : FileSystemWrapper(FileSystem::native()), root_(root), made_(made), looked_(looked),
            locked_(locked) {}
      // The driver makes the root and the folders above it with the access only the player may
      // change.
      FsStatus create_directory_with(const std::string& path, Access access) override {
        FsStatus made = FileSystemWrapper::create_directory_with(path, access);
        if (path == root_) made_.happen();
        return made;
      }
      FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) override {
        if (path.starts_with(root_ + "/" + installer::kMarkerName + ".tmp-")) looked_.await();
        return FileSystemWrapper::create_file(path);
      }
      FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) override {
        auto lock = FileSystemWrapper::open_exclusive(path);
        if (lock && path == root_ + "/state/lock") locked_.happen();
        return lock;
      }

     private:
      std::string root_;
      Moment &made_, &looked_, &locked_;
    } first(root_, root_made, second_looked, first_locked);
    // The second: its first look at what the root holds (the listing or the marker) is kept
    // apart from everything after it until the first holds the lock.
    class Second : public FileSystemWrapper {
     public:
      Second(const std::string& root, Moment& looked, Moment& locked)
          : FileSystemWrapper(FileSystem::native()), root_(root), looked_(looked),
            locked_(locked) {}
      FsResult<std::vector<DirEntry>> list(const std::string& dir) override {
        auto entries = FileSystemWrapper::list(dir);
        if (dir == root_) first_look_done();
        return entries;
      }
      FsResult<Bytes> read_file(const std::string& path, std::uint64_t limit) override {
        auto bytes = FileSystemWrapper::read_file(path, limit);
        if (path == root_ + "/" + installer::kMarkerName) first_look_done();
        return bytes;
      }

     private:
      void first_look_done() {
        if (done_.exchange(true)) return;
        looked_.happen();
        locked_.await();
      }
      std::string root_;
      Moment &looked_, &locked_;
      std::atomic<bool> done_{false};
    } second(root_, second_looked, first_locked);

    ScopedEnv home("HOME", home_.c_str());
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    CancelFlag cancel{false};
    installer::InstallResult results[2];
    std::thread other([&] {
      root_made.await();
      results[1] = installer::run_install(driver_settings(second), root_, {}, cancel);
    });
    results[0] = installer::run_install(driver_settings(first), root_, {}, cancel);
    other.join();
    // Each waits for the lock the other holds and finds the install current, or is told that
    // another setup program is at work when the wait runs out (a slow machine: the first's copy
    // of the programs into the root can wait for the second's check); never more.
    for (const installer::InstallResult& result : results) {
      EXPECT_TRUE(result.ok() || result == installer::codes::kInstallationBusy) << result;
    }
    EXPECT_TRUE(results[0].ok() || results[1].ok());
    expect_installed(1);
  }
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
  CancelFlag cancel{false};
  EXPECT_EQ(installer::run_install(driver_settings(fs), root_, {}, cancel),
            installer::InstallResult::success());
  EXPECT_EQ(fs.copies, (std::vector<std::string>{"KestruneLauncher.installing under the lock",
                                                 "KST-Uninstall.installing under the lock"}));
  expect_installed(1);
}

}  // namespace
}  // namespace kvn::test
