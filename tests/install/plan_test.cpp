/*
 * Tests the decisions taken before a release is written to disk: which files need building, where
 * their chunks come from, and whether the volume and the install root can take the result. The
 * plan cases make a manifest whose chunks `packs` serves, put the root in a chosen state and
 * compare the counts and byte sums of plan() with figures worked out from the manifest; one goes
 * on to build() to confirm the bytes fetched. The check cases steer check_space,
 * check_volume_holds and check_path_length by swapping the context's file system, budget or root,
 * and probe both sides of the limits.
 */
#include "install/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "assembly_fixture.h"
#include "diag_codes.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "volume_like_fs.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::AssemblyTest;
using test::filler;
using test::ReleaseShape;

using PlanTest = AssemblyTest;

TEST_F(PlanTest, IdenticalFilesFormOneJobAndRepeatedChunksOneDownload) {
  // Two equal halves of 1000 bytes, the length at which these releases are cut into chunks, so
  // c.bin gets two steps that name the same chunk.
  const std::string twice = filler(1000, 7) + filler(1000, 7);
  Manifest m = make_release(packs, {{"a.bin", filler(1500, 1)},
                                    {"b.bin", filler(1500, 1)},  // same content as a.bin
                                    {"c.bin", twice}});
  BuildPlan p = plan(ctx(), m);
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].file, 0u);
  // A job refers to its file by index in the manifest: the job of file 0 also covers b.bin, so the
  // next one is for file 2.
  EXPECT_EQ(p.files[1].file, 2u);
  ASSERT_EQ(p.files[1].steps.size(), 2u);
  EXPECT_EQ(p.files[1].steps[0].chunk, p.files[1].steps[1].chunk);
  std::uint64_t stored = 0;
  for (const ChunkRef& c : m.chunks) stored += c.stored;
  EXPECT_EQ(p.download_bytes, stored);  // every distinct chunk once
  // Assembly counts what is written, not what is fetched: c.bin adds its full 2000 bytes though
  // only one chunk of 1000 is downloaded for it.
  EXPECT_EQ(p.assemble_bytes, 1500u + 2000u);
  // The last user is a position in p.files, not in the manifest: c.bin is file 2 there but job 1
  // here. Both of its steps need the chunk, yet they belong to one job.
  EXPECT_EQ(p.chunk_last_user.at(p.files[1].steps[0].chunk), 1u);
  EXPECT_EQ(p.files_present, 0u);
}

TEST_F(PlanTest, SeedsComeFromTheNewestInstalledRelease) {
  const std::string shared = filler(3000, 1);
  Manifest v1 = make_release(packs, {{"bin/game.exe", shared}, {"data/x.dat", filler(900, 2)}});
  ASSERT_NO_FATAL_FAILURE(install_current(v1));

  // Version 2 moves the same bytes into a longer file and adds a new chunk.
  ReleaseShape shape;
  shape.version = 2;
  Manifest v2 = make_release(packs, {{"bin/game.exe", shared + filler(1000, 3)}}, shape);
  // Clears what installing version 1 fetched, so that bytes_served() below measures the build of
  // version 2 alone.
  packs.reset_counts();
  BuildPlan p = plan(ctx(), v2);
  ASSERT_EQ(p.files.size(), 1u);
  // The 3000 shared bytes are three chunks that version 1 already holds. They count as seeds, not
  // as local chunks, which are the separate files under chunks_dir.
  EXPECT_EQ(p.seed_chunks, 3u);
  EXPECT_EQ(p.local_chunks, 0u);
  // The fourth and last step covers the 1000 added bytes, the only ones that have to be fetched.
  const ChunkRef& fresh = v2.chunks[p.files[0].steps.back().chunk];
  EXPECT_EQ(p.download_bytes, fresh.stored);

  ASSERT_TRUE(build(ctx(), v2, p));
  EXPECT_EQ(packs.bytes_served(), fresh.stored);
  auto content =
      FileSystem::native().read_file(object_path(root.path(), object_key(v2.files[0])), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_EQ(as_text(*content), shared + filler(1000, 3));
}

TEST_F(PlanTest, SeedObjectMustBePresent) {
  const std::string shared = filler(2000, 1);
  Manifest v1 = make_release(packs, {{"bin/game.exe", shared}});
  ASSERT_NO_FATAL_FAILURE(install_current(v1));
  // Both places that could hold the old bytes are emptied, the object and the version's tree. The
  // folder itself is made again, so version 1 still has a directory but nothing to read a seed
  // from.
  test::remove_file(object_path(root.path(), object_key(v1.files[0])));
  test::remove_all(package_dir(root.path(), "game", 1));
  std::filesystem::create_directories(package_dir(root.path(), "game", 1));

  ReleaseShape shape;
  shape.version = 2;
  Manifest v2 = make_release(packs, {{"bin/game.exe", shared + filler(1000, 3)}}, shape);
  BuildPlan p = plan(ctx(), v2);
  EXPECT_EQ(p.seed_chunks, 0u);
  EXPECT_EQ(p.files[0].steps.size(), 3u);
  for (const ChunkStep& s : p.files[0].steps) EXPECT_EQ(s.source, ChunkSource::Download);
}

// The plan judges a chunk file by its length alone. Both files here hold the wrong bytes, yet the
// one of 1000 bytes is taken as local and the one of 999 is downloaded; the third chunk has no
// file at all.
TEST_F(PlanTest, ChunkFilesOfTheRightLengthAreLocal) {
  Manifest m = make_release(packs, {{"a.bin", filler(3000, 1)}});
  std::filesystem::create_directories(chunks_dir(root.path()));
  test::write_text(chunk_path(root.path(), m.chunks[0].sha256), std::string(1000, 'x'));
  test::write_text(chunk_path(root.path(), m.chunks[1].sha256), std::string(999, 'x'));
  BuildPlan p = plan(ctx(), m);
  EXPECT_EQ(p.local_chunks, 1u);
  EXPECT_EQ(p.files[0].steps[0].source, ChunkSource::Local);
  EXPECT_EQ(p.files[0].steps[1].source, ChunkSource::Download);
  EXPECT_EQ(p.download_bytes, m.chunks[1].stored + m.chunks[2].stored);
}

// Objects are looked up by their paths only in folders of objects/ that exist: a first install
// looks none up, and an update still finds what is there.
TEST_F(PlanTest, ObjectsAreLookedUpOnlyWhereTheirFolderExists) {
  // Counts the lookups of paths below objects/ and passes each one on, so the plan still sees the
  // real disk.
  class CountsObjectLookups : public FileSystemWrapper {
   public:
    CountsObjectLookups() : FileSystemWrapper(FileSystem::native()) {}
    FsResult<FileInfo> lookup(const std::string& path, bool follow_links) override {
      if (path.find("/objects/") != std::string::npos) ++object_lookups;
      return FileSystemWrapper::lookup(path, follow_links);
    }
    int object_lookups = 0;
  } fs;
  ctx().fs = &fs;
  Manifest m = make_release(packs, {{"a.bin", filler(1500, 1)}, {"b.bin", filler(1500, 2)}});
  BuildPlan first = plan(ctx(), m);
  EXPECT_EQ(first.files.size(), 2u);
  // This must be read before install(), which runs through the same counting file system.
  EXPECT_EQ(fs.object_lookups, 0);

  ASSERT_TRUE(install(m));
  // A read-only file cannot be removed on Windows.
  const std::string gone = object_path(root.path(), object_key(m.files[1]));
  ASSERT_TRUE(FileSystem::native().set_read_only(gone, false));
  std::filesystem::remove(gone);
  BuildPlan again = plan(ctx(), m);
  // The object of a.bin is found and needs no job; only b.bin, whose object was removed, is
  // planned again.
  EXPECT_EQ(again.files_present, 1u);
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_EQ(again.files[0].file, 1u);
}

// One row of the space check. The need is `assemble`, plus the smaller of `assemble` and `budget`
// for one batch, plus the headroom, plus `placed` when the volume has no hard links. With 1000,
// 500 and 1200 that is 1500 plus headroom when linked and 2700 plus headroom when copied.
struct SpaceCase {
  const char* name;
  std::uint64_t assemble;
  std::uint64_t budget;
  // Empty when the system cannot tell the free space; the check then passes whatever the need.
  std::optional<std::uint64_t> free;
  std::uint64_t needed;  // 0: the check passes
  std::uint64_t placed = 0;
  bool links = true;  // the volume has hard links
};

class SpaceTest : public AssemblyTest, public testing::WithParamInterface<SpaceCase> {};

constexpr std::uint64_t kHeadroom = 128ull * 1024 * 1024;
// The sum stops here instead of wrapping round: a wrapped need would come out small and let a huge
// release pass.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_P(SpaceTest, NeedsFilesOneBatchHeadroomAndCopiesWithoutLinks) {
  const SpaceCase& c = GetParam();
  // Wraps the context's current file system and changes what it reports of the volume. The context
  // keeps only a pointer to it, so it has to outlive the check.
  test::VolumeLikeFs volume(*ctx().fs, c.links ? VolumeTraits{} : test::exfat_volume());
  ctx().fs = &volume;
  BuildPlan p;
  p.assemble_bytes = c.assemble;
  p.placed_bytes = c.placed;
  ctx().batch_budget = c.budget;
  t.free_space.answer = c.free;
  auto checked = check_space(ctx(), p);
  if (c.needed == 0) {
    EXPECT_TRUE(checked);
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), diag::kDiskSpaceShort);
  EXPECT_EQ(checked.error().bytes_needed(), c.needed);
  // The dereference relies on the table: the row without a free figure is one that passes and has
  // returned above.
  EXPECT_EQ(checked.error().bytes_free(), *c.free);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceTest,
    testing::Values(SpaceCase{"ExactlyEnough", 1000, 500, 1500 + kHeadroom, 0},
                    SpaceCase{"OneByteShort", 1000, 500, 1499 + kHeadroom, 1500 + kHeadroom},
                    SpaceCase{"BudgetAboveFiles", 1000, 1 << 30, 1999 + kHeadroom,
                              2000 + kHeadroom},
                    SpaceCase{"Saturates", kMax - 10, kMax, kMax - 1, kMax},
                    SpaceCase{"UnknownFreeSpace", kMax, kMax, std::nullopt, 0},
                    // Linked, the tree costs nothing more.
                    SpaceCase{"LinkedTree", 1000, 500, 1500 + kHeadroom, 0, 1200},
                    // Copied, the whole tree (the files already there too) once more.
                    SpaceCase{"CopiedTreeFits", 1000, 500, 2700 + kHeadroom, 0, 1200, false},
                    SpaceCase{"CopiedTreeOneByteShort", 1000, 500, 2699 + kHeadroom,
                              2700 + kHeadroom, 1200, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two sums with different rules: assemble_bytes leaves out objects already present, while
// placed_bytes takes every path of the release. In version 2 a.bin is present and only d.bin is
// assembled, but both are placed; in the first release a.bin and b.bin share one object and still
// count twice.
TEST_F(PlanTest, TheTreeIsEveryFileOnceIdenticalOnesTooAndPresentOnes) {
  Manifest m = test::make_release(packs, {{"a.bin", "aaaa"}, {"b.bin", "aaaa"}, {"c.bin", "cc"}});
  ASSERT_TRUE(install(m));
  Manifest v2 = test::make_release(packs, {{"a.bin", "aaaa"}, {"d.bin", "dddddd"}});
  BuildPlan p = plan(ctx(), v2);
  EXPECT_EQ(p.assemble_bytes, object_length(v2.files[1]));
  EXPECT_EQ(p.placed_bytes, object_length(v2.files[0]) + object_length(v2.files[1]));
  EXPECT_EQ(plan(ctx(), m).placed_bytes,
            object_length(m.files[0]) + object_length(m.files[1]) + object_length(m.files[2]));
}

TEST_F(PlanTest, AFileTheVolumeCannotHoldIsRefusedWithItsLimit) {
  Manifest m = test::make_release(packs, {{"a.bin", "x"}, {"big.bin", "y"}});
  // The largest file FAT32 can hold, 4 GiB less one byte: that length is accepted and one byte
  // more is refused.
  constexpr std::uint64_t kFatLimit = 0xFFFFFFFFull;
  // What an object's length has beyond the file's own size. Taking it off below makes the length
  // as placed, which is what the limit applies to, exactly c.length.
  const std::uint64_t prefix = object_length(m.files[1]) - m.files[1].size;
  struct Case {
    VolumeTraits volume;
    std::uint64_t length;  // of big.bin as placed
    bool refused;
  };
  for (const Case& c :
       {Case{test::fat32_volume(), kFatLimit, false},
        Case{test::fat32_volume(), kFatLimit + 1, true},
        Case{test::fat32_volume(), 6ull << 30, true}, Case{test::exfat_volume(), 6ull << 30, false},
        Case{VolumeTraits{}, 6ull << 30, false}}) {
    SCOPED_TRACE(c.volume.file_system + " " + std::to_string(c.length));
    test::VolumeLikeFs volume(FileSystem::native(), c.volume);
    ctx().fs = &volume;
    Manifest copy = m;
    // Only the size in the manifest changes, so no file of several GiB has to exist for the check
    // to see one.
    copy.files[1].size = c.length - prefix;
    auto held = check_volume_holds(ctx(), copy);
    ASSERT_EQ(held.has_value(), !c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(held.error().display(), "unsupported: "s + diag::kFileTooLargeForVolume);
    ASSERT_NE(held.error().root_limit_detail(), nullptr);
    EXPECT_EQ(*held.error().root_limit_detail(), (RootLimitDetail{kFatLimit, "FAT32"}));
  }
}

// The FAT family overrides the system's answer: links are off even where it claims them. For NTFS
// and ReFS the answer is passed on. Names match in any case, as "vfat" and "EXFAT" show, but
// file_system keeps the spelling given.
TEST(VolumeTraits, FatAndExfatHaveNoLinksWhateverTheSystemSays) {
  struct Case {
    const char* name;
    bool said;
    bool links;
    std::uint64_t largest;
  };
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c :
       {Case{"NTFS", true, true, kNone}, Case{"NTFS", false, false, kNone},
        Case{"ReFS", true, true, kNone}, Case{"FAT32", true, false, 0xFFFFFFFFull},
        Case{"FAT", false, false, 0xFFFFFFFFull}, Case{"vfat", false, false, 0xFFFFFFFFull},
        Case{"exFAT", true, false, kNone}, Case{"EXFAT", false, false, kNone}}) {
    SCOPED_TRACE(c.name);
    const VolumeTraits traits = traits_of_volume(c.name, c.said);
    EXPECT_EQ(traits.file_system, c.name);
    EXPECT_EQ(traits.hard_links, c.links);
    EXPECT_EQ(traits.largest_file, c.largest);
  }
}

TEST_F(PlanTest, PathLengthLimit) {
  // root + package + longest path + 31 must stay below 260 UTF-16 units, as Windows counts.
  Manifest m = test::make_release(packs, {{"a.bin", "x"}});
  auto with = [&](std::string root, std::size_t length) {
    ctx().root = std::move(root);
    Manifest copy = m;
    std::string path(length, 'p');
    // A separator after every 40 characters keeps the single names short, so that only the total
    // length is tested. The bound stops a path from ending in a slash.
    for (std::size_t i = 40; i + 1 < length; i += 41) path[i] = '/';
    copy.files[0].path = *check_release_path(path);
    return check_path_length(ctx(), "game", copy);
  };
  // 259 is the longest total allowed. A root of 100 and the 4 of "game" leave 124 for the path;
  // with 125 the total is 260 and is refused.
  const std::size_t room = 259 - 100 - 4 - 31;
  EXPECT_TRUE(with(std::string(100, 'r'), room));
  auto too_long = with(std::string(100, 'r'), room + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "invalid: "s + diag::kPathTooLongForRoot);
  // The root this release allows is one character shorter, and it fits.
  ASSERT_NE(too_long.error().root_limit_detail(), nullptr);
  // 259 - 4 - 125 - 31 = 99, the longest root that would work for this release.
  EXPECT_EQ(too_long.error().root_limit_detail()->limit, 99u);
  EXPECT_TRUE(with(std::string(99, 'r'), room + 1));
  // Characters, not bytes: "ç" is two bytes and one unit, an emoji four bytes and two units.
  std::string turkish;
  for (int k = 0; k < 100; ++k) turkish += "\xc3\xa7";
  EXPECT_TRUE(with(turkish, room));
  std::string emoji;
  for (int k = 0; k < 50; ++k) emoji += "\xf0\x9f\x8e\xae";
  EXPECT_TRUE(with(emoji, room));
  // Fifty emoji make 100 units and fit exactly; the added letter makes 101 and the total 260.
  EXPECT_FALSE(with(emoji + "r", room));
  // A release too deep for any root gives no figure.
  auto never = with("/", 259 - 4 - 31);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().root_limit_detail(), nullptr);
}

}  // namespace
}  // namespace kvn
