// The per-package check and update on the real path: releases published by our release tool,
// served by nginx over HTTPS, installed, updated, repaired and used offline.
#include <gtest/gtest.h>

#include "diag_codes.h"
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "fault_fs.h"
#include "install/fetch.h"
#include "install/installed.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "temp_dir.h"
#include "test_hooks.h"
#include "update.h"
#include "update_server.h"

namespace kvn {
namespace {

namespace stdfs = std::filesystem;
using test::UpdateServer;

// A loopback port nothing listens on: a content server that is down.
std::string dead_base_url() {
#ifdef _WIN32
  // Winsock must be started before the first socket call. The static initializer does it once per
  // process, and later calls reuse its result.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  EXPECT_TRUE(started);
  using socklen_t = int;
  // Named like the POSIX call so that the shared code below closes the socket the same way on both
  // platforms.
  const auto close = [](SOCKET s) { ::closesocket(s); };
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  // The port stays 0 from the value initialization, which lets bind pick a free one; getsockname
  // then reports which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // The socket never listened, so once it is closed a connection to this port is refused.
  close(s);
  return "https://localhost:" + std::to_string(port) + "/";
}

// Each test starts from an empty install root with a source opened on the real server. The pointer
// is shared state outside the fixture, so a test sets it with point or install before it runs an
// update.
class UpdateE2eTest : public ::testing::Test {
 protected:
  UpdateE2eTest() { t.ctx.source = source.get(); }

  Result<PackageResult> run() { return update(t.ctx, "game"); }
  // A void function because the fatal ASSERT macros require one. The pointer stays at `version`
  // afterwards, so a following run() sees the same release again.
  void install(std::uint32_t version) {
    server.point(version);
    auto r = run();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->version, version);
  }
  std::string dir(std::uint32_t v) const { return package_dir(root.path(), "game", v); }
  // Both sides are maps from path to digest, so a missing, an altered and an extra file each fail
  // the comparison.
  void expect_tree(std::uint32_t v) {
    EXPECT_EQ(test::tree_digests(dir(v)), test::tree_digests(server.tree(v)));
  }
  // Needs a valid installation, since the result is dereferenced without a look.
  InstalledRelease installed() { return *find_installed(t.ctx, "game", t.ctx.expectation()); }
  std::set<std::string> versions() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(root / "packages/game")) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // The order of these members matters: source is opened from server, and t takes the root's path
  // and the address of the server's trust roots. Destruction runs the other way round, so t goes
  // first.
  UpdateServer server;
  std::unique_ptr<HttpReleaseSource> source = server.open();
  test::TempDir root;
  test::TestContext t{root.path(), &server.roots()};
};

TEST_F(UpdateE2eTest, FreshInstallThenUpdateFetchesOnlyNewChunks) {
  install(1);
  expect_tree(1);
  // Copied now because the update removes version 1, and its chunks are needed later for the
  // comparison.
  const Manifest v1 = installed().manifest;

  server.point(2);
  std::optional<PlanTotals> totals;
  t.ctx.progress = [&](const ProgressEvent& e) {
    if (const auto* plan_totals = std::get_if<PlanTotals>(&e)) totals = *plan_totals;
  };
  // Marks the end of the log after the first install, so that only the update's traffic is
  // counted.
  const std::uint64_t log_from = server.log_size();
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Updated);
  expect_tree(2);
  EXPECT_EQ(versions(), (std::set<std::string>{"2"}));
  EXPECT_TRUE(test::stray_entries(root.path()).empty());

  // Chunks of version 1's files are taken from the installed objects; only the rest travels.
  const Manifest v2 = installed().manifest;
  // Chunks are matched by content hash, so one that moved to another file or offset still counts
  // as already present.
  std::unordered_set<Sha256Digest, DigestHash> old_chunks;
  for (const ChunkRef& c : v1.chunks) old_chunks.insert(c.sha256);
  std::vector<std::uint32_t> fresh;
  std::uint64_t fresh_stored = 0, all_stored = 0;
  for (std::uint32_t i = 0; i < v2.chunks.size(); ++i) {
    all_stored += v2.chunks[i].stored;
    if (old_chunks.contains(v2.chunks[i].sha256)) continue;
    fresh.push_back(i);
    fresh_stored += v2.chunks[i].stored;
  }
  ASSERT_FALSE(fresh.empty());
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->download_bytes, fresh_stored);
  std::uint64_t ranged = 0;
  // Coalescing may join nearby chunks and fetch the gap between them. If chunks at 0-100 and
  // 150-250 were joined, one range of 250 bytes would carry 200 wanted ones, hence the check for
  // at least fresh_stored.
  for (const FetchRange& range : coalesce_ranges(v2, fresh)) ranged += range.end - range.start;
  EXPECT_EQ(server.pack_bytes_since(log_from), ranged);
  EXPECT_GE(ranged, fresh_stored);
  // A bound that a full download would break, even if the plan and the log agreed with each other.
  EXPECT_LT(ranged, all_stored / 2);

  // Objects only version 1 used are gone; version 2's are all there, and nothing else.
  std::set<std::string> expected, present;
  // A set, because files with the same object key share one object on disk.
  for (const FileEntry& f : v2.files) expected.insert(object_path(root.path(), object_key(f)));
  for (const auto& e : stdfs::recursive_directory_iterator(root / "objects")) {
    // Forward slashes on every platform, to match the form object_path gives.
    if (e.is_regular_file()) present.insert(e.path().generic_string());
  }
  EXPECT_EQ(present, expected);
}

TEST_F(UpdateE2eTest, DeletedFileIsRepairedFromTheServer) {
  install(2);
  const InstalledRelease release = installed();
  // The projection compares each entry's path as text. The result is dereferenced at once, so
  // version 2 of the fixture must contain this file.
  const FileEntry& f20 = *std::ranges::find(release.manifest.files, "data/extra/f20.bin",
                                            [](const FileEntry& f) { return f.path.str(); });
  test::remove_file(dir(2) + "/data/extra/f20.bin");
  // The object has to go as well: with it still in the store, the file could be restored without
  // the server.
  test::remove_file(object_path(root.path(), object_key(f20)));
  const std::uint64_t log_from = server.log_size();
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Repaired);
  expect_tree(2);
  EXPECT_GT(server.pack_bytes_since(log_from), 0u);
}

// The installation stays current; the older release itself would be refused.
TEST_F(UpdateE2eTest, PointerBackToAnOlderReleaseLeavesTheInstallation) {
  install(2);
  server.point(1);
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Current);
  EXPECT_EQ(r->version, 2u);
  auto check = check_package(t.ctx, "game");
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_FALSE(check->update_needed);
  // Hands the older target straight to the install step, past the check that has just decided no
  // update is needed, to show that this step refuses a rollback by itself.
  auto older = update_package(t.ctx, "game", check->target);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), ErrorKind::Rollback);
  EXPECT_EQ(older.error().display(), diag::kRollbackToOlder);
  expect_tree(2);
  EXPECT_EQ(versions(), (std::set<std::string>{"2"}));
}

TEST_F(UpdateE2eTest, OfflineWhenTheServerIsDown) {
  install(2);
  auto down = server.open(dead_base_url());
  t.ctx.source = down.get();
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Current);
  EXPECT_EQ(r->version, 2u);

  // An empty root has no release to fall back on, so here the network error itself must come out.
  test::TempDir empty;
  test::TestContext fresh{empty.path(), &server.roots()};
  fresh.ctx.source = down.get();
  auto none = update(fresh.ctx, "game");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Network);
}

// The process dies right after the new tree was renamed into place: nothing it writes from
// then on reaches the disk. The next run finishes the switch.
TEST_F(UpdateE2eTest, InterruptedSwitchIsFinishedByTheNextRun) {
  install(1);
  server.point(2);
  test::FaultFs fs;
  bool dead = false;
  // The matching rename itself is let through and only sets the flag; every later operation the
  // rule is asked about fails.
  fs.fail_when([&dead](const std::string& op, const std::string& path) {
    if (dead) return true;
    dead = op == "rename" && path.ends_with("/packages/game/2");
    return false;
  });
  t.ctx.fs = &fs;
  (void)run();
  // Shows the run got as far as the rename. Otherwise the checks below would say nothing about an
  // interrupted switch.
  ASSERT_TRUE(dead);
  EXPECT_TRUE(stdfs::exists(journal_path(root.path())));

  t.ctx.fs = &FileSystem::native();
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  // Current rather than Updated: the pending switch is completed before the versions are compared,
  // so nothing is left to install.
  EXPECT_EQ(r->outcome, PackageOutcome::Current);
  EXPECT_EQ(r->version, 2u);
  expect_tree(2);
  EXPECT_EQ(versions(), (std::set<std::string>{"2"}));
  EXPECT_FALSE(stdfs::exists(journal_path(root.path())));
  EXPECT_TRUE(test::stray_entries(root.path()).empty());
}

TEST_F(UpdateE2eTest, CancelledBuildResumesWithWhatItFetched) {
  server.point(2);
  t.ctx.batch_budget = 4ull * 1024 * 1024;  // several batches
  // Cancels at the first event that reports received bytes, so part of the release is already
  // fetched when the run stops.
  t.ctx.progress = [this](const ProgressEvent& e) {
    const auto* downloaded = std::get_if<Downloaded>(&e);
    if (downloaded != nullptr && downloaded->bytes > 0) t.cancel = true;
  };
  std::uint64_t log_from = server.log_size();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const std::uint64_t first = server.pack_bytes_since(log_from);
  EXPECT_GT(first, 0u);

  // Both must be reset, or the resumed run would be cancelled again at its first download.
  t.cancel = false;
  t.ctx.progress = nullptr;
  log_from = server.log_size();
  auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().display();
  expect_tree(2);
  std::uint64_t all_stored = 0;
  for (const ChunkRef& c : installed().manifest.chunks) all_stored += c.stored;
  // Less than the whole release is enough to prove reuse; joined ranges may carry extra bytes, so
  // an exact sum is not expected.
  EXPECT_LT(server.pack_bytes_since(log_from), all_stored);
}

}  // namespace
}  // namespace kvn
