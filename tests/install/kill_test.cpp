// The update of "game" from nginx, killed with SIGKILL at random moments and then run to its
// end: the tree is exactly the release, and no staging, trash or temporary entry is left.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_paths.h"
#include "install/layout.h"
#include "kill_harness.h"
#include "temp_dir.h"
#include "update_server.h"

namespace kvn {
namespace {

TEST(KillTest, KilledUpdatesEndInTheRelease) {
  test::UpdateServer server;
  test::TempDir root;
  const std::vector<std::string> driver{test::update_driver_program(), root.path()};
  // The kills fall within a clean run's duration, however fast this machine installs: a fixed
  // bound would let every run end before its kill on a fast one.
  test::TempDir scratch;
  server.point(1);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(test::run_child_to_end({test::update_driver_program(), scratch.path()}), 0);
  const auto clean = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  test::KillHarness harness(0, 12, clean);
  SCOPED_TRACE("KST_KILL_SEED=" + std::to_string(harness.seed()));

  int killed = 0;
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    server.point(version);
    killed += harness.run(driver);
    ASSERT_EQ(test::run_child_to_end(driver), 0);
    EXPECT_EQ(test::tree_digests(package_dir(root.path(), "game", version)),
              test::tree_digests(server.tree(version)));
    EXPECT_EQ(test::stray_entries(root.path()), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journal_path(root.path())));
  }
  std::set<std::string> versions;
  for (const auto& e : std::filesystem::directory_iterator(root / "packages/game")) {
    versions.insert(e.path().filename().string());
  }
  EXPECT_EQ(versions, std::set<std::string>{"2"});
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace kvn
