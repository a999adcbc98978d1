/*
 * Breaks a freshly installed version 7 in various ways and checks how the damage is found and put
 * right. The tests compare three levels: scan lists the problems, repair_offline places files
 * again from stored objects and returns what it could not fix, and repair can also rebuild objects
 * that are gone. The fixture installs the release before each test, and the damage of one step
 * stays for the next step of the same test. Faults and cancellation are injected through the
 * context and its hooks. The last test covers the check of the launch file, which uses the same
 * tree but no repair.
 */
#include "install/repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "diag_codes.h"
#include "fault_fs.h"
#include "install/install_codes.h"
#include "install/installed.h"
#include "install_root.h"
#include "manifest/timestamp.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::InstallRoot;
namespace stdfs = std::filesystem;

class RepairTest : public ::testing::Test {
 protected:
  // Must stay the first member: release and dir are initialised from root, and members are built
  // in the order they are declared.
  InstallRoot root;
  test::SignedRelease release = root.release(7);
  std::string dir = root.version_dir(7);

  void SetUp() override { root.install(release); }
  // Looks the release up again at each call instead of keeping a copy. It needs an installation in
  // place, because the result is dereferenced even when the expectation has failed.
  InstalledRelease installed() {
    auto found = find_installed(root.ctx(), "game", root.ctx().expectation());
    EXPECT_TRUE(found);
    return *found;
  }
  // For scans that are expected to succeed: the result is dereferenced unchecked, which is why
  // CancelDuringScan calls scan directly.
  std::vector<Problem> scanned() { return *scan(root.ctx(), dir, release.manifest); }
};

TEST_F(RepairTest, ScanFindsMissingWrongKindAndWrongSize) {
  EXPECT_TRUE(scanned().empty());
  test::remove_file(dir + "/bin/Kestrune.exe");
  // The folder takes the file's exact name, so the entry is there but of the wrong kind, and must
  // not be reported as missing.
  stdfs::create_directory(dir + "/bin/Kestrune.exe");
  test::remove_file(dir + "/data/empty.txt");
  test::write_text(dir + "/data/settings.cfg", "the player changed this");  // mutable: fine
  test::write_text(dir + "/extra.txt", "not in the manifest");
  // The vectors are compared in order, so the order of the problems is checked too. The changed
  // settings.cfg and the unknown extra.txt must add nothing to the list.
  EXPECT_EQ(scanned(), (std::vector<Problem>{{"bin/Kestrune.exe", ProblemKind::WrongKind},
                                             {"data/empty.txt", ProblemKind::Missing}}));
  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  test::remove_file(dir + "/bin/Kestrune.exe");
  test::write_text(dir + "/bin/Kestrune.exe", "short");
  EXPECT_EQ(scanned()[0], (Problem{"bin/Kestrune.exe", ProblemKind::WrongSize}));
  // A name that differs only in letter case counts as present.
  test::remove_file(dir + "/bin/Kestrune.exe");
  // The bytes come from the file's own object, so the size is right and the letter case of the
  // name is the one difference left.
  stdfs::copy_file(root.object_of(release.manifest.files[0]), dir + "/bin/KESTRUNE.EXE");
  EXPECT_EQ(scanned(), (std::vector<Problem>{{"data/empty.txt", ProblemKind::Missing}}));
}

TEST_F(RepairTest, OfflineRepairPlacesObjectsAgain) {
  test::remove_file(dir + "/bin/Kestrune.exe");
  test::remove_file(dir + "/data/settings.cfg");
  test::remove_file(dir + "/data/empty.txt");
  stdfs::create_directories(dir + "/data/empty.txt");  // an empty folder in a file's place
  test::write_text(dir + "/extra.txt", "keep me");
  // Success here means that the repair ran; the value is the list of problems that remain, so both
  // the result and its emptiness are checked.
  auto left = repair_offline(root.ctx(), installed());
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_TRUE(left->empty());
  // An immutable file is placed as the very same file as its object, not as a second copy of the
  // bytes.
  EXPECT_TRUE(
      test::same_file(dir + "/bin/Kestrune.exe", root.object_of(release.manifest.files[0])));
  // The mutable file comes back as a writable copy of its own.
  EXPECT_FALSE(
      test::same_file(dir + "/data/settings.cfg", root.object_of(release.manifest.files[2])));
  EXPECT_NE(stdfs::status(dir + "/data/settings.cfg").permissions() & stdfs::perms::owner_write,
            stdfs::perms::none);
  EXPECT_TRUE(stdfs::is_regular_file(dir + "/data/empty.txt"));
  EXPECT_EQ(test::read_text(dir + "/extra.txt"), "keep me");
}

TEST_F(RepairTest, WhatCannotBeFixedStaysAProblem) {
  // A non-empty folder in the way, and a file whose object was collected.
  test::remove_file(dir + "/bin/Kestrune.exe");
  // This turns Kestrune.exe into a folder with something in it. Unlike the empty folder in the
  // test above, it is left alone, so nothing inside it is lost.
  test::write_text(dir + "/bin/Kestrune.exe/inside", "x");
  test::remove_file(dir + "/data/empty.txt");
  // files[1] is data/empty.txt. With the placed file and its object both gone, the offline repair
  // has no source for it.
  test::remove_file(root.object_of(release.manifest.files[1]));
  auto left = repair_offline(root.ctx(), installed());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<Problem>{{"bin/Kestrune.exe", ProblemKind::WrongKind},
                                         {"data/empty.txt", ProblemKind::Missing}}));
  // The online repair rebuilds the empty file's object, fixes it, and reports the folder.
  auto s = repair(root.ctx(), installed(), root.hooks().clock.now());
  // One remaining problem makes the whole repair fail, although the empty file was put back in the
  // same run.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "busy: "s + diag::kRepairIncomplete);
  EXPECT_TRUE(stdfs::is_regular_file(dir + "/data/empty.txt"));
}

TEST_F(RepairTest, OnlineRepairOfADeletedFile) {
  test::remove_file(dir + "/bin/Kestrune.exe");
  auto s = repair(root.ctx(), installed(), root.hooks().clock.now());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(scanned().empty());
  // PlanTotals shows that the online path made a plan, even though deleting the placed file left
  // its object in the store.
  EXPECT_FALSE(root.hooks().log.of<PlanTotals>().empty());
}

// A repair whose placements could not be flushed is no success: a power cut would undo it while
// the player was told the game was whole.
TEST_F(RepairTest, AFolderFlushThatFailsIsTheRepairsFailure) {
  test::remove_file(dir + "/bin/Kestrune.exe");
  test::FaultFs fs;
  // Placing the file itself still works; the flush of a folder is the one operation that fails, so
  // the error cannot come from anything else.
  fs.fail_when([](const std::string& op, const std::string&) { return op == "syncdir"; });
  root.ctx().fs = &fs;
  auto left = repair_offline(root.ctx(), installed());
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind(), ErrorKind::Io);
  EXPECT_EQ(left.error().message(), diag::kRepairedFolderNotSynced);
}

TEST_F(RepairTest, CancelDuringScan) {
  // Set before the scan starts. The tree is intact, so the cancel flag is the one possible cause
  // of the error.
  root.hooks().cancel = true;
  EXPECT_EQ(scan(root.ctx(), dir, release.manifest).error().display(), diag::kCancelled);
}

TEST_F(RepairTest, LaunchTarget) {
  const Manifest& m = release.manifest;
  const std::int64_t not_after = *parse_timestamp(m.not_after);
  // The limit is inclusive: at exactly not_after the release has not expired, and one second later
  // it has. The last argument decides whether an expired release is refused or just marked as
  // expired.
  auto ok = check_launch_target(*root.ctx().fs, dir, m, not_after, false);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->path, dir + "/bin/Kestrune.exe");
  EXPECT_EQ(ok->version, 7u);
  EXPECT_EQ(ok->package, "game");
  EXPECT_FALSE(ok->expired);
  auto late = check_launch_target(*root.ctx().fs, dir, m, not_after + 1, false);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->expired);
  auto refused = check_launch_target(*root.ctx().fs, dir, m, not_after + 1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Expired);
  // The refusal carries the release's own limit, not the time at which it was checked.
  EXPECT_EQ(refused.error().not_after(), not_after);

  // The time passed from here on is 0, long before not_after, so expiry plays no part in these
  // results.
  test::write_text(dir + "/bin/Kestrune.exe", "short");
  EXPECT_EQ(check_launch_target(*root.ctx().fs, dir, m, 0, false).error().display(),
            "integrity: "s + diag::kLaunchFileAltered);
  // Missing is a failed lookup, not a tampered file.
  test::remove_file(dir + "/bin/Kestrune.exe");
  auto missing = check_launch_target(*root.ctx().fs, dir, m, 0, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), diag::kLaunchFileUnseen);
  EXPECT_TRUE(missing.error().os_error().not_found);
}

}  // namespace
}  // namespace kvn
