// The setup program killed with SIGKILL at random moments of a first install into an empty
// folder, of an update and of the cleanup that ends it; after each kill a normal run must exit 0
// with the tree exactly the new release, no stray work entries and `objects` holding exactly what
// the installed trees use. Rounds: KST_KILL_ROUNDS (12 here, 200 in the soak); seed: KST_KILL_SEED.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "kill_harness.h"
#include "setup_runner.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int rounds() {
  const char* text = std::getenv("KST_KILL_ROUNDS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 12;
}

std::uint64_t seed() {
  const char* text = std::getenv("KST_KILL_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261213;
}

class Crashes : public SetupProgramTest {
 protected:
  void SetUp() override {
    SetupProgramTest::SetUp();
    ASSERT_EQ(install(), 0);
    keep_base();
    ASSERT_TRUE(content_fixture("point", "game 2"));
  }

  // The tree is exactly launcher 1 and game 2, with nothing left of the work in between.
  void expect_updated(const std::string& what) {
    EXPECT_EQ(file_digests(root_ + "/packages/launcher/1"), file_digests(kContent + "/launcher-1"))
        << what;
    EXPECT_EQ(file_digests(root_ + "/packages/game/2"), file_digests(kContent + "/game-2")) << what;
    EXPECT_FALSE(stdfs::exists(root_ + "/packages/game/1")) << what;
    std::set<std::string> live, objects;
    for (const char* tree : {"/packages/launcher/1", "/packages/game/2"}) {
      for (const auto& [path, digest] : file_digests(root_ + tree)) live.insert(digest);
    }
    for (const auto& [path, what_] : snapshot(root_)) {
      for (const char* stray : {".stage-", ".trash-", ".tmp-", "obj-"})
        EXPECT_EQ(path.find(stray), std::string::npos) << what << ": " << path;
      if (path.starts_with("objects/") && what_.starts_with("file:"))
        objects.insert(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(objects, live) << what << ": objects are not the live set";
  }

  enum class Start { Installed, Empty };
  // From game 1 installed, or from no folder at all.
  void start(Start from) {
    if (from == Start::Installed) {
      restore_base();
    } else {
      remove_all(root_);
    }
  }

  // Kills an update from game 1 to 2 (or a first install of game 2) after a random delay in
  // [from, to) of a clean run's duration, `rounds()` times; returns how many runs the kill cut
  // short. A run the kill came too late for was a clean run too, and its duration is the one the
  // next rounds follow: a busy machine makes the first clean run slow, and delays drawn from it
  // alone came after every later run had ended.
  int kill_rounds(double from, double to, Start begin_with = Start::Installed) {
    start(begin_with);
    auto begin = Clock::now();
    EXPECT_EQ(install(), 0);
    const auto micros_since = [](Clock::time_point t) {
      return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    };
    double clean_us = micros_since(begin);
    std::mt19937_64 random(seed());
    std::uniform_real_distribution<double> share(from, to);
    int killed = 0;
    for (int round = 0; round < rounds(); ++round) {
      start(begin_with);
      const auto delay = std::chrono::microseconds(static_cast<long>(clean_us * share(random)));
      begin = Clock::now();
      if (run_and_kill(install_argv(), delay).killed) {
        ++killed;
      } else {
        clean_us = micros_since(begin);
      }
      const std::string what = "round " + std::to_string(round) + ", seed " +
                               std::to_string(seed()) + ", kill after " +
                               std::to_string(delay.count()) + " us";
      EXPECT_EQ(install(), 0) << what;
      expect_updated(what);
      if (HasFailure()) break;
    }
    std::printf("[ figure ] %d rounds, %d killed, clean run %.0f ms\n", rounds(), killed,
                clean_us / 1000);
    return killed;
  }
};

TEST_F(Crashes, KilledAnywhereInAnUpdate) {
  EXPECT_GT(kill_rounds(0.0, 1.0), 0);
}

// The end of the update: the switch's last steps, the record and the removal of version 1.
TEST_F(Crashes, KilledDuringTheCleanupAtTheEnd) {
  EXPECT_GT(kill_rounds(0.7, 1.05), 0);
}

// A first install into a folder that does not exist yet: the marker, the uninstaller, both
// packages and the record are all written for the first time.
TEST_F(Crashes, KilledAnywhereInAFirstInstall) {
  EXPECT_GT(kill_rounds(0.0, 1.0, Start::Empty), 0);
}

}  // namespace
}  // namespace kvn::test
