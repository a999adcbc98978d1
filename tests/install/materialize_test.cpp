/*
 * Checks how a release's objects become a tree of files in a staging folder. The fixture builds
 * packs and a manifest and installs the objects; materialize then places an entry per file, as a
 * hard link to the read-only object or as a writable copy. The tests vary the placement mode and
 * make links or flushes fail through FaultFs, then compare contents, file identity and the counts
 * of links and copies. Objects must be installed before materialize is called, since it reports a
 * missing one as an integrity error and does not fetch it.
 */
#include "install/materialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "assembly_fixture.h"
#include "fault_fs.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::AssemblyTest;
using test::filler;
using test::SourceFile;
namespace stdfs = std::filesystem;

// Gives each test a small installed release whose tree has not been placed yet, so a test can
// spoil an object, the stage or the context first and call materialize itself.
class MaterializeTest : public AssemblyTest {
 protected:
  MaterializeTest() {
    // The two executables hold the same bytes, so equal content has to be placed under two paths.
    // The third file is the mutable one, which is copied even where links work; tests reach the
    // files by these positions.
    files = {{"bin/game.exe", filler(2500, 1)},
             {"bin/same.exe", filler(2500, 1)},
             {"data/settings.cfg", filler(200, 2), "efbbbf", true},
             {"readme.txt", filler(40, 3)}};
    m = make_release(packs, files);
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(install(m));
  }
  std::string placed(const SourceFile& f) const { return stage() + "/" + f.path; }
  std::string object_of(std::size_t i) const {
    return object_path(root.path(), object_key(m.files[i]));
  }

  // files[i] and m.files[i] are taken to be the same file throughout, so a new entry must keep
  // both lists in the same order.
  std::vector<SourceFile> files;
  Manifest m;
};

// One mode, with links working or not, and what must come of it. An empty error means success with
// the given counts; otherwise the counts are not looked at.
struct PlacementCase {
  const char* name;
  PlacementMode mode;
  bool links_fail;
  std::uint64_t linked;
  std::uint64_t copied;
  std::string error;  // Io code
};

class PlacementTest : public MaterializeTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, LinksOrCopies) {
  const PlacementCase& c = GetParam();
  ctx().placement = c.mode;
  test::FaultFs fs;
  std::vector<std::string> flushed;  // one thread: copies are flushed once all are placed
  // Does two jobs: it notes the path of each flush, which it lets through, and it refuses links
  // when the case asks for that.
  fs.fail_when([&](const std::string& op, const std::string& path) {
    if (op == "sync") flushed.push_back(path);
    return c.links_fail && op == "link";
  });
  ctx().fs = &fs;
  auto counts = materialize(ctx(), m, stage());
  if (!c.error.empty()) {
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().kind(), ErrorKind::Io);
    EXPECT_EQ(counts.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->linked, c.linked);
  EXPECT_EQ(counts->copied, c.copied);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceFile& f = files[i];
    EXPECT_EQ(test::read_text(placed(f)), test::installed_bytes(f)) << f.path;
    // Compares the identity of the files, since equal bytes would not tell a link from a copy.
    const bool linked = test::same_file(placed(f), object_of(i));
    // A file is a link just when the mode allows it, links work and the file is not mutable. Under
    // LinkOnly the settings file is therefore still a copy, which gives 3 linked and 1 copied.
    EXPECT_EQ(linked, c.mode != PlacementMode::Copy && !c.links_fail && !f.is_mutable) << f.path;
    // Copies are writable; links share the object's read-only attribute.
    EXPECT_EQ(FileSystem::native().lookup(placed(f), false)->read_only, linked) << f.path;
    // A copy is new data: flushed before the tree can be switched in.
    EXPECT_EQ(std::ranges::count(flushed, placed(f)), linked ? 0 : 1) << f.path;
  }
}

TEST_F(MaterializeTest, FailedFlushOfACopyFails) {
  test::FaultFs fs;
  // The mutable file is a copy even where links are preferred, so there is a flush to fail without
  // choosing a mode.
  fs.fail_when([](const std::string& op, const std::string&) { return op == "sync"; });
  ctx().fs = &fs;
  auto counts = materialize(ctx(), m, stage());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind(), ErrorKind::Io);
  EXPECT_EQ(counts.error().message(), diag::kObjectNotCopied);
}

// The counts add up to the four files when placement succeeds: 3 + 1 with links, 0 + 4 when
// LinkOrCopy falls back or Copy is asked for. LinkOnly has no fallback, so refused links end in an
// error. The names become part of the test names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    testing::Values(PlacementCase{"LinkOrCopy", PlacementMode::LinkOrCopy, false, 3, 1, ""},
                    PlacementCase{"LinkOrCopyWithoutLinks", PlacementMode::LinkOrCopy, true, 0, 4,
                                  ""},
                    PlacementCase{"LinkOnly", PlacementMode::LinkOnly, false, 3, 1, ""},
                    PlacementCase{"LinkOnlyWithoutLinks", PlacementMode::LinkOnly, true, 0, 0,
                                  diag::kObjectNotLinked},
                    PlacementCase{"Copy", PlacementMode::Copy, false, 0, 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MaterializeTest, MutableCopyCanBeEditedWithoutTouchingItsObject) {
  ASSERT_TRUE(materialize(ctx(), m, stage()));
  test::write_text(placed(files[2]), "edited by the player");
  EXPECT_EQ(test::read_text(object_of(2)), test::installed_bytes(files[2]));
  // The object also keeps its read-only attribute, although the copy made from it is writable.
  EXPECT_TRUE(FileSystem::native().lookup(object_of(2), false)->read_only);
}

TEST_F(MaterializeTest, MissingObjectFails) {
  // The readme shares its content with no other file, so this takes away the object of one entry
  // alone.
  test::remove_file(object_of(3));
  auto counts = materialize(ctx(), m, stage());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().display(), "integrity: "s + diag::kObjectMissing);
}

// An object replaced by a link to a file of the same length elsewhere is no object: a copy
// never reads through it, a link never places it.
TEST_F(MaterializeTest, ALinkInPlaceOfAnObjectIsMissing) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no links to files; the look-up that refuses them is the same";
#endif
  test::TempDir elsewhere;
  const std::string outside = elsewhere.path() + "/same-length";
  // The length is matched so that a check of the size alone could not refuse the file; it has to
  // be refused for being a link.
  test::write_text(outside, std::string(test::read_text(object_of(3)).size(), 'x'));
  std::filesystem::remove(object_of(3));
  std::filesystem::create_symlink(outside, object_of(3));
  for (const PlacementMode mode : {PlacementMode::Copy, PlacementMode::LinkOrCopy}) {
    ctx().placement = mode;
    // Each mode gets a stage of its own, so what the first run may have placed cannot decide the
    // second.
    auto counts = materialize(ctx(), m, stage() + (mode == PlacementMode::Copy ? "-c" : "-l"));
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().display(), "integrity: "s + diag::kObjectMissing);
  }
}

TEST_F(MaterializeTest, ExistingTargetIsNotReplaced) {
  // The file in the way has the path of an immutable entry, which is placed by link; a hard link
  // cannot be made over an existing name, hence the code for a failed link.
  test::write_text(placed(files[0]), "in the way");
  auto counts = materialize(ctx(), m, stage());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message(), diag::kObjectNotLinked);
  EXPECT_EQ(test::read_text(placed(files[0])), "in the way");
}

// A copy flushed before its rename (repair's) is written under a build file's name first: one
// found taken is an unsafe path, and the file found there stays as it was.
TEST_F(MaterializeTest, ATakenNameOfACopysBuildFileIsAnUnsafePath) {
  test::FaultFs fs;
  fs.plant_when([](const std::string& path) { return name_of(path).starts_with("obj-"); });
  ctx().fs = &fs;
  // place_object is called directly here, so the test makes the folder of data/settings.cfg
  // itself.
  std::filesystem::create_directories(stage() + "/data");
  auto placed_copy =
      place_object(ctx(), m.files[2], object_of(2), placed(files[2]), CopyFlush::BeforeRename);
  ASSERT_FALSE(placed_copy);
  EXPECT_EQ(placed_copy.error().display(), "unsafe: "s + diag::kCopyBuildFileTaken);
  EXPECT_FALSE(std::filesystem::exists(placed(files[2])));
  const auto left = files_in(build_dir(root.path()));
  // The planted file is the sole entry: the copy did not go on under another build name.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(test::read_text(build_dir(root.path()) + "/" + left[0]), test::FaultFs::kPlanted);
}

TEST_F(MaterializeTest, CancelStopsBeforeTheNextEntry) {
  t.cancel = true;
  auto counts = materialize(ctx(), m, stage());
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind(), ErrorKind::Cancelled);
  // The flag is set before the call, so not even the first entry may be placed.
  EXPECT_TRUE(files_in(stage()).empty());
}

// Progress before every 256th entry and once at the end.
TEST_F(AssemblyTest, PlacementProgressEvery256Entries) {
  std::vector<SourceFile> many;
  // Counting from 1000 keeps the names equally long, so their text order is also their number
  // order. The files are empty, as only the number of entries matters.
  for (int i = 0; i < 300; ++i) many.push_back({"f" + std::to_string(1000 + i), ""});
  Manifest m = make_release(packs, many);
  ASSERT_TRUE(install(m));
  auto counts = materialize(ctx(), m, stage());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->linked, 300u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;
  for (const Placed& e : t.log.of<Placed>()) placed.emplace_back(e.entries, e.total);
  EXPECT_EQ(placed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                        {0, 300}, {256, 300}, {300, 300}}));
}

// The files of a tree are placed from two threads: the first link waits (boundedly) until
// another is under way, which placing the files one by one never gets to.
TEST_F(AssemblyTest, FilesArePlacedFromSeveralThreads) {
  std::vector<SourceFile> many;
  // Spreads the 600 files over six folders, d0 to d5, with 100 in each.
  for (int i = 0; i < 600; ++i) {
    many.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i), ""});
  }
  Manifest m = make_release(packs, many);
  ASSERT_TRUE(install(m));
  // Measures how many links are under way at once. The first call is held back until a second one
  // arrives, so the overlap does not depend on lucky timing.
  class LinksMeet : public test::FaultFs {
   public:
    FsStatus hard_link(const std::string& existing, const std::string& link) override {
      {
        std::unique_lock lock(meet_mu_);
        most_ = std::max(most_, ++linking_);
        meet_.notify_all();
        if (!first_done_) {
          // Set before the wait, which gives up the mutex: the calls that come in meanwhile must
          // pass through and not wait as well.
          first_done_ = true;
          // Waits on the highest number seen and not on the current one: a second link may be
          // finished before this thread wakes, taking linking_ back to 1 while most_ stays at 2.
          // With a single thread the wait ends after 10 seconds and the check on most() fails,
          // instead of the test hanging.
          meet_.wait_for(lock, std::chrono::seconds(10), [&] { return most_ >= 2; });
        }
      }
      // The link is made with the mutex released; holding it would put the links one after the
      // other.
      auto linked = FaultFs::hard_link(existing, link);
      std::lock_guard lock(meet_mu_);
      --linking_;
      return linked;
    }
    int most() {
      std::lock_guard lock(meet_mu_);
      return most_;
    }

   private:
    std::mutex meet_mu_;
    std::condition_variable meet_;
    bool first_done_ = false;
    int linking_ = 0;
    int most_ = 0;
  } fs;
  ctx().fs = &fs;
  auto counts = materialize(ctx(), m, stage());
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->linked, 600u);
  EXPECT_GE(fs.most(), 2);
}

}  // namespace
}  // namespace kvn
