// The per-package check and update against a channel served from memory: what each comparison
// decides, and what every failure leaves behind.
#include "update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "assembly_fixture.h"
#include "diag_codes.h"
#include "fault_fs.h"
#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "install/record.h"
#include "memory_channel.h"
#include "net/net_codes.h"
#include "test_release.h"
#include "volume_like_fs.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::filler;
using test::SourceFile;
namespace stdfs = std::filesystem;
using test::Published;

// An install root fed by a channel, with a release of four files to install and checks of the
// tree it leaves.
class Harness : public test::ChannelRoot {
 public:
  // Only the executable depends on the seed; the three data files are the same in every release,
  // so an upgrade shares their content. The order matters to object_of: index 0 is the executable,
  // 1 is a.bin, 2 is b.bin and 3 is c.bin.
  std::vector<SourceFile> files_of(unsigned seed) {
    return {{"bin/Kestrune.exe", filler(2500, seed)},
            {"data/a.bin", filler(2500, 100)},
            {"data/b.bin", filler(2500, 101)},
            {"data/c.bin", filler(2500, 102)}};
  }

  // Goes through the real update, from pointer to finished switch, and leaves the channel pointing
  // at this release. A failed update is reported but does not stop the calling test.
  Published install(std::uint32_t version, unsigned seed = 1) {
    Published p = publish(version, files_of(seed));
    point(p);
    auto done = update(ctx(), "game");
    EXPECT_TRUE(done) << done.error().display();
    return p;
  }

  // Compares whole contents in the folder of p's own version. Files that the release does not name
  // are not noticed.
  void expect_tree(const Published& p) {
    for (const SourceFile& f : p.files) {
      EXPECT_EQ(test::read_text(dir(p.manifest.version) + "/" + f.path), f.body) << f.path;
    }
  }
  // The index refers to the manifest's own order, so an entry inserted into the manifest shifts
  // the ones after it.
  std::string object_of(const Published& p, std::size_t file) const {
    return object_path(root.path(), object_key(p.manifest.files[file]));
  }
};

// Inheriting the harness gives simple tests one root of their own. Tests that run a table of cases
// create a separate Harness for each case, so that damage from one cannot reach the next.
class UpdateTest : public ::testing::Test, public Harness {};

// A folder that does not exist gives an empty set, because the error code keeps the iterator from
// throwing.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(UpdateTest, FreshInstallThenCurrent) {
  Published p = publish(1, files_of(1));
  point(p);
  auto first = update(ctx(), "game");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->outcome, PackageOutcome::Updated);
  EXPECT_EQ(first->version, 1u);
  expect_tree(p);
  auto events = t.log.events();
  // Three events are enough: the next lines pin down just the start of the sequence, and the
  // ASSERT keeps them from indexing past its end.
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CheckStarted>(events[0]));
  EXPECT_TRUE(std::holds_alternative<UpdateStarted>(events[1]));
  EXPECT_TRUE(std::holds_alternative<PlanTotals>(events[2]));
  EXPECT_EQ(read_record(ctx())->packages.at("game"), (Accepted{1, p.digest}));
  EXPECT_FALSE(stdfs::exists(journal_path(root.path())));

  channel.reset_counts();
  // Taken after the reset, so the comparison below holds whether or not reset_counts touches this
  // counter.
  const int fetches = channel.manifest_fetches;
  auto again = update(ctx(), "game");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->outcome, PackageOutcome::Current);
  EXPECT_EQ(again->version, 1u);
  // When the installed release is the one pointed at, its stored manifest is used: neither the
  // manifest nor a pack is fetched again.
  EXPECT_EQ(channel.manifest_fetches, fetches);
  EXPECT_TRUE(channel.requests().empty());

  auto launch = resolve_launch_target(ctx(), "game");
  ASSERT_TRUE(launch) << launch.error().display();
  EXPECT_EQ(launch->target.path, dir(1) + "/bin/Kestrune.exe");
  // The program starts in its own folder, not in the root of the version folder.
  EXPECT_EQ(launch->start_folder, dir(1) + "/bin");
}

TEST_F(UpdateTest, RefusedBeforeTouchingTheRoot) {
  // A capital letter and a leading hyphen both break the rule for package names. The name is
  // checked before anything is created, which the missing state folder shows.
  EXPECT_EQ(update(ctx(), "Game").error().display(), "invalid: "s + diag::kPackageNameNotSlug);
  EXPECT_EQ(resolve_launch_target(ctx(), "-game").error().display(),
            "invalid: "s + diag::kPackageNameNotSlug);
  EXPECT_FALSE(stdfs::exists(root / "state"));
  EXPECT_EQ(resolve_launch_target(ctx(), "game").error().display(),
            "not installed: "s + diag::kNothingInstalled);

  // The test itself holds the lock, and the wait is set to zero, so the update has to give up at
  // once instead of waiting for a holder that will not let go.
  auto held = acquire_lock(*ctx().fs, root.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  ctx().lock_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(update(ctx(), "game").error().display(), "busy: "s + diag::kRootLocked);
}

// Without the channel pointer an installed release is used when it is complete and may run.
// A USB drive formatted FAT32 holds no file of 4 GiB or more: a release with one is refused
// with the volume's limit before a byte of content is fetched, and nothing is built; on exFAT
// the same release goes on to the download.
TEST_F(UpdateTest, AFileTooLargeForTheVolumeIsRefusedBeforeTheDownload) {
  constexpr std::uint32_t kChunk = 4u << 20;  // the largest chunk a release may have
  Published p = publish(1, files_of(1), [](Manifest& m) {
    // The pack goes in first because the chunk refers to it by index, which is taken as the last
    // position in the list.
    m.packs.push_back(PackRef{sha256(as_bytes("a pack never fetched")), kChunk});
    ChunkRef big{sha256(as_bytes("a chunk never fetched")),
                 kChunk,
                 static_cast<std::uint32_t>(m.packs.size() - 1),
                 0,
                 kChunk,
                 Codec::Raw};
    m.chunks.push_back(big);
    // 4 GiB and one chunk more; after bin/, before data/a.bin.
    FileEntry file;
    file.path = *check_release_path("data/W.pak");
    file.size = (1025ull) * kChunk;
    file.sha256 = sha256(as_bytes("its body"));
    // The same chunk is named 1025 times, which makes a file of 1025 * 4194304 = 4299161600 bytes
    // in the manifest without any such data existing. That is just above the 4294967295 bytes
    // expected as the limit below.
    file.chunks.assign(1025, static_cast<std::uint32_t>(m.chunks.size() - 1));
    // The position keeps the files sorted by path: "data/W.pak" comes after "bin/" and before
    // "data/a.bin", since capital letters sort before small ones.
    m.files.insert(m.files.begin() + 1, std::move(file));
  });
  point(p);
  test::VolumeLikeFs fat(*ctx().fs, test::fat32_volume());
  ctx().fs = &fat;
  auto refused = update(ctx(), "game");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported: "s + diag::kFileTooLargeForVolume);
  ASSERT_NE(refused.error().root_limit_detail(), nullptr);
  EXPECT_EQ(*refused.error().root_limit_detail(), (RootLimitDetail{0xFFFFFFFFull, "FAT32"}));
  EXPECT_TRUE(channel.requests().empty());
  // The objects folder may have been created already, but nothing may have been built in it.
  EXPECT_FALSE(stdfs::exists(root / "objects") && !names_in(root / "objects").empty());

  // Wraps the file system beneath the FAT32 one, not the FAT32 one itself, whose limit would
  // otherwise still apply.
  test::VolumeLikeFs exfat(fat.target(), test::exfat_volume());
  ctx().fs = &exfat;
  auto fetched = update(ctx(), "game");
  ASSERT_FALSE(fetched);  // the pack is not there to be fetched
  // A request for pack data proves that the size check let the release pass; the update fails
  // later, at the fetch.
  EXPECT_FALSE(channel.requests().empty());
}

// With the pointer out of reach, an update succeeds if the installed release can be made complete
// from local objects and may still run. Otherwise the caller gets the original fetch error, not a
// message about the local damage.
TEST_F(UpdateTest, OfflineUseOfTheInstalledRelease) {
  struct Case {
    std::string name;
    bool install;
    std::function<void(Harness&, const Published&)> damage;
    bool current;  // else the fetch error stands
  };
  const ReleaseError down = ReleaseError::network(diag::kServerUnreachable);
  const std::vector<Case> cases{
      {"not installed", false, {}, false},
      {"intact", true, {}, true},
      {"file deleted, object present", true,
       [](Harness& u, const Published&) { test::remove_file(u.dir(1) + "/data/a.bin"); }, true},
      {"file and object deleted", true,
       [](Harness& u, const Published& p) {
         // Index 1 is data/a.bin. With its object gone as well, nothing local can restore the
         // file.
         test::remove_file(u.dir(1) + "/data/a.bin");
         test::remove_file(u.object_of(p, 1));
       },
       false},
      {"expired, not refused", true,
       [](Harness& u, const Published&) { u.t.clock.set(1830297600); },  // 2028
       true},
      {"expired, refused", true,
       [](Harness& u, const Published&) {
         // Both settings are needed: the case before this one shows that an expired release is
         // still used when refusal is not asked for.
         u.t.clock.set(1830297600);
         u.ctx().refuse_expired = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness u;
    Published p = u.publish(1, u.files_of(1));
    if (c.install) {
      u.point(p);
      ASSERT_TRUE(update(u.ctx(), "game"));
    }
    // An empty function means no damage, and calling one would throw, hence the test.
    if (c.damage) c.damage(u, p);
    // Set only now, because the installation above still needs a working pointer.
    u.channel.pointer_error = down;
    auto r = update(u.ctx(), "game");
    if (c.current) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->outcome, PackageOutcome::Current);
      // Also shows that the deleted file was placed again from its object, although the outcome is
      // reported as Current.
      u.expect_tree(p);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), down);
    }
  }
}

TEST_F(UpdateTest, PointerThreadThatEndsByAFault) {
  // The source throws here instead of returning an error; update has to turn that into an ordinary
  // network error rather than let the exception out.
  channel.pointer_throws = true;
  EXPECT_EQ(update(ctx(), "game").error().display(), "network: "s + diag::kPointerReadFailed);
}

TEST_F(UpdateTest, SameReleaseDamagedIsRepairedInPlace) {
  Published p = install(1);
  test::remove_file(dir(1) + "/data/b.bin");
  // Index 2 is data/b.bin. Without its object the repair cannot stay local and has to ask the
  // channel for the content.
  test::remove_file(object_of(p, 2));
  channel.reset_counts();
  auto r = update(ctx(), "game");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Repaired);
  EXPECT_EQ(r->version, 1u);
  expect_tree(p);
  EXPECT_FALSE(channel.requests().empty());
  // The repair works inside the existing version folder; no second tree and no set-aside one
  // remains.
  EXPECT_EQ(names_in(root / "packages/game"), (std::set<std::string>{"1"}));
}

TEST_F(UpdateTest, OlderOrAlteredReleaseIsRefused) {
  Published v1 = publish(1, files_of(1));
  Published v2 = install(2, 2);
  // install(2, 2) left the pointer at version 2, so it is moved back to 1 here, behind what is
  // installed.
  point(v1);
  // A pointer behind the sound installation leaves it current; the older release itself is
  // still refused.
  auto current = update(ctx(), "game");
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(current->outcome, PackageOutcome::Current);
  EXPECT_EQ(current->version, 2u);
  // Hands the older pointer straight to the package update, without the step in update that
  // settles for the sound installation. The refusal of the older release itself becomes visible
  // this way.
  auto older = update_package(ctx(), "game", *channel.pointer);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().display(), diag::kRollbackToOlder);
  // The same version number with another executable gives another digest than the one recorded for
  // version 2, and that is refused just like an older version.
  Published altered = publish(2, files_of(3));
  point(altered);
  EXPECT_EQ(update(ctx(), "game").error().display(), diag::kRollbackSameVersion);
  expect_tree(v2);
}

// Each case spoils one condition before a first installation. All of them must be caught before
// any pack data is requested and before the version folder appears.
TEST_F(UpdateTest, VerificationFailuresInstallNothing) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"digest differs from the pointer",
       [](Harness& u) { u.channel.pointer->manifest_sha256 = sha256("other"); },
       "mismatch: "s + diag::kManifestDigestNotPointed},
      {"expired at the clock floor",
       [](Harness& u) {
         RecordFile record;
         // The clock itself is not moved. Expiry is judged against the recorded floor too, so
         // setting the clock back does not make an expired release valid again.
         record.clock_floor = 1830297600;  // 2028: the record has seen that time
         ASSERT_TRUE(write_record(u.ctx(), record));
       },
       diag::kReleaseExpired},
      {"no room", [](Harness& u) { u.t.free_space.answer = 1; }, diag::kDiskSpaceShort},
      {"signed by a stranger",
       [](Harness& u) {
         test::SigningKey stranger;
         // The release keeps its original signature; the trusted keys are replaced, so its signer
         // is now unknown.
         u.roots = *parse_trust_roots(stranger.trust_line());
       },
       "signature: "s + diag::kSignerNotTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness u;
    u.point(u.publish(1, u.files_of(1)));
    c.arrange(u);
    auto r = update(u.ctx(), "game");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(stdfs::exists(u.dir(1)));
    EXPECT_TRUE(u.channel.requests().empty());
  }
}

TEST_F(UpdateTest, FailedSwitchLeavesTheInstalledVersion) {
  Published v1 = install(1);
  Published v2 = publish(2, files_of(2));
  point(v2);
  test::FaultFs fs;
  fs.fail_when([](const std::string& op, const std::string& path) {
    // Refuses each attempt to move the new tree into its final place. Everything before that,
    // including the build of the objects, succeeds.
    return op == "rename" && path.ends_with("/packages/game/2");
  });
  ctx().fs = &fs;
  auto r = update(ctx(), "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), diag::kNewTreeNotMoved);
  EXPECT_EQ(names_in(root / "packages/game"), (std::set<std::string>{"1"}));
  EXPECT_FALSE(stdfs::exists(journal_path(root.path())));
  // The record must still name version 1, since it may not run ahead of the tree that is really
  // installed.
  EXPECT_EQ(read_record(ctx())->packages.at("game").version, 1u);
  expect_tree(v1);

  // The retry needs a file system without the fault, and the pointer still names version 2.
  ctx().fs = &FileSystem::native();
  channel.reset_counts();
  auto retry = update(ctx(), "game");
  ASSERT_TRUE(retry) << retry.error().display();
  EXPECT_EQ(retry->version, 2u);
  EXPECT_TRUE(channel.requests().empty());  // every object was built by the failed attempt
  expect_tree(v2);
}

// A record that is there but cannot be read at the moment (a scanner or a backup holds it open,
// an I/O error) is still the record: the update stops as busy before it downloads and changes
// nothing, so the next run finds every entry and the floor whole.
TEST_F(UpdateTest, ARecordThatCannotBeReadNowStopsTheUpdate) {
  install(1);
  RecordFile record = *read_record(ctx());
  // An entry for a second package makes it visible if the update were to start over with an empty
  // record: that entry would be lost.
  const Accepted launcher{7, sha256(std::string_view("launcher 7"))};
  record.packages["launcher"] = launcher;
  ASSERT_TRUE(write_record(ctx(), record));
  const std::string path = record_path(root.path());
  // The file's bytes as they are now, to show below that a stopped update has not rewritten it.
  const std::string sealed = test::read_text(path);
  Published v2 = publish(2, files_of(2));
  point(v2);

  OsError held = OsError::from_errno(EWOULDBLOCK);  // what a holder without read sharing gives
  // Two different causes, a file held by someone else and a read error, must lead to the same
  // outcome.
  for (const OsError& error : {held, OsError::from_errno(EIO)}) {
    SCOPED_TRACE(error.text);
    test::FaultFs fs;
    // Only reads of the record fail; the rest of the file system works, so the update could go on
    // if it ignored the error.
    fs.fail_reads_when([&](const std::string& p) { return p == path; }, error);
    ctx().fs = &fs;
    channel.reset_counts();
    const int fetches = channel.manifest_fetches;
    auto r = update(ctx(), "game");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "busy: "s + diag::kRecordUnreadable);
    // The stop comes before the new release's manifest is fetched, not just before its content.
    EXPECT_EQ(channel.manifest_fetches, fetches);
    EXPECT_TRUE(channel.requests().empty());
    EXPECT_EQ(test::read_text(path), sealed);
    EXPECT_EQ(names_in(root / "packages/game"), (std::set<std::string>{"1"}));
  }

  // The context still points at the FaultFs of the last turn, which no longer exists, so it has to
  // be replaced before the next call.
  ctx().fs = &FileSystem::native();
  auto done = update(ctx(), "game");
  ASSERT_TRUE(done) << done.error().display();
  const RecordFile after = *read_record(ctx());
  EXPECT_EQ(after.packages.at("launcher"), launcher);
  EXPECT_EQ(after.packages.at("game"), (Accepted{2, v2.digest}));
  // The floor may rise with the newly accepted release but must never fall.
  EXPECT_GE(after.clock_floor, record.clock_floor);
}

// A crash at any change of the file system during 1 -> 2 is finished or undone by the next run.
TEST_F(UpdateTest, EveryCrashPointIsRecovered) {
  // A first run without a crash counts the changes, and the loop then crashes once at each of
  // them. This needs an update that makes the same number of changes each time.
  std::uint64_t changes = 0;
  {
    Harness u;
    u.install(1);
    u.point(u.publish(2, u.files_of(2)));
    // Put in place after version 1 is installed, so the count covers the upgrade alone.
    test::FaultFs counting;
    u.ctx().fs = &counting;
    ASSERT_TRUE(update(u.ctx(), "game"));
    changes = counting.changes();
  }
  // Guards against a count near zero, with which the loop would test next to nothing and still
  // pass.
  ASSERT_GT(changes, 10u);
  for (std::uint64_t n = 1; n <= changes; ++n) {
    SCOPED_TRACE("crash at change " + std::to_string(n));
    Harness u;
    u.install(1);
    Published v2 = u.publish(2, u.files_of(2));
    u.point(v2);
    test::FaultFs crashing;
    crashing.crash_at(n);
    u.ctx().fs = &crashing;
    (void)update(u.ctx(), "game");
    // The second update plays the next process: it starts on the real file system with just what
    // the crash left on disk.
    u.ctx().fs = &FileSystem::native();
    auto r = update(u.ctx(), "game");
    ASSERT_TRUE(r) << r.error().display();
    // Wherever the crash fell, the end is the same: if the first run was undone the second
    // installs version 2, and if it was finished the second keeps it.
    EXPECT_EQ(r->version, 2u);
    u.expect_tree(v2);
    EXPECT_EQ(names_in(u.root / "packages/game"), (std::set<std::string>{"2"}));
    EXPECT_FALSE(stdfs::exists(journal_path(u.root.path())));
  }
}

TEST_F(UpdateTest, CancelledBuildResumes) {
  // One body of 2500 bytes fits the budget and two, at 5000, do not, so the four files take
  // several batches and a cancel can fall between them.
  ctx().batch_budget = 3000;  // one file per batch
  Published p = publish(1, files_of(1));
  point(p);
  std::uint64_t full = 0;
  // The stored sizes of all chunks add up to what a complete download transfers.
  for (const ChunkRef& c : p.manifest.chunks) full += c.stored;
  // Returning nullopt lets the channel answer the request as usual, so the flag is set while the
  // first batch still arrives.
  channel.intercept = [this](const test::RangeRequest&) -> std::optional<Result<Bytes>> {
    t.cancel = true;  // the first batch is fetched, the next one is refused
    return std::nullopt;
  };
  auto r = update(ctx(), "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), diag::kCancelled);
  const std::uint64_t first = channel.bytes_served();
  // More than nothing and less than everything: the cancel really fell in the middle of the
  // download.
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, full);

  // Without this the next request would set the cancel flag again and stop the resumed run too.
  channel.intercept = nullptr;
  t.cancel = false;
  channel.reset_counts();
  auto resumed = update(ctx(), "game");
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The sum matches exactly only if the objects of the first batch were kept and the second run
  // asked for just the rest.
  EXPECT_EQ(first + channel.bytes_served(), full);  // nothing fetched twice
  expect_tree(p);
}

TEST_F(UpdateTest, OlderVersionFoldersGoAtTheCheck) {
  install(1);
  // Marked as in use before version 2 arrives, so the clean-up after that switch has to leave
  // folder 1 standing.
  t.in_use.busy.insert(dir(1));  // the game still runs from 1 while 2 is installed
  install(2, 2);
  EXPECT_EQ(names_in(root / "packages/game"), (std::set<std::string>{"1", "2"}));
  t.in_use.busy.clear();
  // There is nothing new to install, yet the check removes the folder that could not go earlier.
  // The outcome stays Current, as the installed release did not change.
  auto r = update(ctx(), "game");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, PackageOutcome::Current);
  EXPECT_EQ(names_in(root / "packages/game"), (std::set<std::string>{"2"}));
}

}  // namespace
}  // namespace kvn
