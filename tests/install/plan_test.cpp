/*
 * Checks what is decided before an update writes anything: which files must be built, and whether
 * each chunk comes from the installed release, a local chunk file or a download. Tests arrange the
 * disk, call plan() on a made release and compare its steps and byte totals; one goes on to
 * build() and compares the bytes really served. Two checks made ahead of the work, free space and
 * path length, are tested with plain numbers and need no installed release.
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

namespace kvn {
namespace {

using namespace std::string_literals;

using test::AssemblyTest;
using test::filler;
using test::ReleaseShape;

using PlanTest = AssemblyTest;

TEST_F(PlanTest, IdenticalFilesFormOneJobAndRepeatedChunksOneDownload) {
  // Test releases are cut into chunks of 1000 bytes, so both halves of this file are the same
  // chunk.
  const std::string twice = filler(1000, 7) + filler(1000, 7);
  Manifest m = make_release(packs, {{"a.bin", filler(1500, 1)},
                                    {"b.bin", filler(1500, 1)},  // same content as a.bin
                                    {"c.bin", twice}});
  BuildPlan p = plan(ctx(), m);
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].file, 0u);
  // Jobs carry the index of the file in the manifest: b.bin, index 1, has no job of its own
  // because a.bin yields its object.
  EXPECT_EQ(p.files[1].file, 2u);
  ASSERT_EQ(p.files[1].steps.size(), 2u);
  EXPECT_EQ(p.files[1].steps[0].chunk, p.files[1].steps[1].chunk);
  std::uint64_t stored = 0;
  for (const ChunkRef& c : m.chunks) stored += c.stored;
  EXPECT_EQ(p.download_bytes, stored);  // every distinct chunk once
  // Assembly counts written bytes, so the repeated chunk counts twice here although it is
  // downloaded once.
  EXPECT_EQ(p.assemble_bytes, 1500u + 2000u);
  // The last user is a position in p.files, here 1, and not the manifest index 2.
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
  // Clears what was counted before, so bytes_served() below covers only the build of version 2.
  packs.reset_counts();
  BuildPlan p = plan(ctx(), v2);
  ASSERT_EQ(p.files.size(), 1u);
  // The new file has four chunks: the first 3000 bytes are three known ones, and only the fourth
  // is downloaded.
  EXPECT_EQ(p.seed_chunks, 3u);
  EXPECT_EQ(p.local_chunks, 0u);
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
  test::remove_file(object_path(root.path(), object_key(v1.files[0])));
  test::remove_all(package_dir(root.path(), "game", 1));
  // Version 1 keeps its folder, but its bytes are gone both from the object store and from the
  // tree, so nothing can serve as a seed.
  std::filesystem::create_directories(package_dir(root.path(), "game", 1));

  ReleaseShape shape;
  shape.version = 2;
  Manifest v2 = make_release(packs, {{"bin/game.exe", shared + filler(1000, 3)}}, shape);
  BuildPlan p = plan(ctx(), v2);
  EXPECT_EQ(p.seed_chunks, 0u);
  EXPECT_EQ(p.files[0].steps.size(), 3u);
  for (const ChunkStep& s : p.files[0].steps) EXPECT_EQ(s.source, ChunkSource::Download);
}

TEST_F(PlanTest, ChunkFilesOfTheRightLengthAreLocal) {
  Manifest m = make_release(packs, {{"a.bin", filler(3000, 1)}});
  std::filesystem::create_directories(chunks_dir(root.path()));
  // The content is wrong but the length right, and planning goes by length alone, so this chunk
  // counts as local. The next one is a byte short and is downloaded.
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
  // Counts lookups of paths inside objects/ and passes each on to the real file system, so the
  // plan itself is unaffected.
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
  // Nothing is installed yet, so both files are planned without a single object lookup.
  EXPECT_EQ(fs.object_lookups, 0);

  ASSERT_TRUE(install(m));
  // A read-only file cannot be removed on Windows.
  const std::string gone = object_path(root.path(), object_key(m.files[1]));
  ASSERT_TRUE(FileSystem::native().set_read_only(gone, false));
  std::filesystem::remove(gone);
  BuildPlan again = plan(ctx(), m);
  // a.bin's object is still found; only b.bin, index 1, has to be built again.
  EXPECT_EQ(again.files_present, 1u);
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_EQ(again.files[0].file, 1u);
}

// One space check. An empty free means the free space could not be determined.
struct SpaceCase {
  const char* name;
  std::uint64_t assemble;
  std::uint64_t budget;
  std::optional<std::uint64_t> free;
  std::uint64_t needed;  // 0: the check passes
};

class SpaceTest : public AssemblyTest, public testing::WithParamInterface<SpaceCase> {};

constexpr std::uint64_t kHeadroom = 128ull * 1024 * 1024;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_P(SpaceTest, NeedsFilesOneBatchAndHeadroom) {
  const SpaceCase& c = GetParam();
  BuildPlan p;
  p.assemble_bytes = c.assemble;
  ctx().batch_budget = c.budget;
  t.free_space.answer = c.free;
  // Only assemble_bytes is set in the plan, so the need depends on that, the batch budget and the
  // headroom.
  auto checked = check_space(ctx(), p);
  if (c.needed == 0) {
    EXPECT_TRUE(checked);
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), diag::kDiskSpaceShort);
  EXPECT_EQ(checked.error().bytes_needed(), c.needed);
  EXPECT_EQ(checked.error().bytes_free(), *c.free);
}

// The need is the assembled bytes, plus the smaller of those and the budget, plus headroom.
// ExactlyEnough needs 1000 + 500; BudgetAboveFiles needs 1000 + 1000, not the whole budget. In
// Saturates the sum would wrap round to a small number and pass, so it stops at kMax. Unknown free
// space passes whatever the need.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceTest,
    testing::Values(SpaceCase{"ExactlyEnough", 1000, 500, 1500 + kHeadroom, 0},
                    SpaceCase{"OneByteShort", 1000, 500, 1499 + kHeadroom, 1500 + kHeadroom},
                    SpaceCase{"BudgetAboveFiles", 1000, 1 << 30, 1999 + kHeadroom,
                              2000 + kHeadroom},
                    SpaceCase{"Saturates", kMax - 10, kMax, kMax - 1, kMax},
                    SpaceCase{"UnknownFreeSpace", kMax, kMax, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanTest, PathLengthLimit) {
  // root + package + longest path + 31 must stay below 260.
  ctx().root = std::string(100, 'r');
  // 124 characters are left for the longest path; the 4 is the length of "game".
  const std::size_t room = 259 - 100 - 4 - 31;
  Manifest m = test::make_release(packs, {{"a.bin", "x"}});
  auto with_path = [&](std::size_t length) {
    Manifest copy = m;
    std::string path(length, 'p');
    // Splits the path into parts of 40 characters: for length 124 the slashes fall at 40, 81 and
    // 122. The bound i + 1 < length keeps a slash from being the last character.
    for (std::size_t i = 40; i + 1 < length; i += 41) path[i] = '/';
    copy.files[0].path = *check_release_path(path);
    return check_path_length(ctx(), "game", copy);
  };
  EXPECT_TRUE(with_path(room));
  auto too_long = with_path(room + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "invalid: "s + diag::kPathTooLongForRoot);
}

}  // namespace
}  // namespace kvn
