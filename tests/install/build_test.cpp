#include "install/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "assembly_fixture.h"
#include "diag_codes.h"
#include "fault_fs.h"
#include "install/held_chunks.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "manifest/manifest_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::AssemblyTest;
using test::filler;
using test::RangeRequest;
using test::ReleaseShape;
using test::SourceFile;

// A file the build writes before it becomes an object, in whichever folder of state/build.
bool is_build_file(const std::string& path) {
  return path.find("/state/build/") != std::string::npos && name_of(path).starts_with("obj-");
}

class BuildTest : public AssemblyTest {
 protected:
  std::string object_text(const FileEntry& entry) {
    return test::read_text(object_path(root.path(), object_key(entry)));
  }
  bool chunk_file_exists(const ChunkRef& c) {
    return std::filesystem::exists(chunk_path(root.path(), c.sha256));
  }
};

TEST_F(BuildTest, PublishesReadOnlyVerifiedObjects) {
  std::vector<SourceFile> files{{"bin/game.exe", filler(5000, 1)},
                                {"data/a.txt", filler(1500, 2)},
                                {"data/b.cfg", filler(300, 3), "efbbbf", true},
                                {"data/empty.txt", ""}};
  Manifest m = make_release(packs, files);
  BuildPlan p = plan(ctx(), m);
  ASSERT_EQ(p.files.size(), 4u);
  ASSERT_TRUE(build(ctx(), m, p));

  for (const SourceFile& f : files) {
    const FileEntry& entry =
        *std::ranges::find(m.files, f.path, [](const FileEntry& e) { return e.path.str(); });
    EXPECT_EQ(object_text(entry), test::installed_bytes(f)) << f.path;
    auto info = FileSystem::native().lookup(object_path(root.path(), object_key(entry)), false);
    EXPECT_TRUE(info->read_only) << f.path;
  }
  EXPECT_TRUE(files_in(chunks_dir(root.path())).empty());
  EXPECT_TRUE(files_in(build_dir(root.path())).empty());
  EXPECT_EQ(packs.bytes_served(), p.download_bytes);

  auto events = t.log.events();
  ASSERT_FALSE(events.empty());
  const auto* first = std::get_if<Downloaded>(&events.front());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bytes, 0u);
  EXPECT_EQ(first->total, p.download_bytes);
  EXPECT_EQ(t.log.of<CurrentItem>().size(), 4u);
  const auto* last = std::get_if<Verified>(&events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->files, 4u);
  EXPECT_EQ(last->total, 4u);
}

TEST_F(BuildTest, AllPresentReleaseFetchesNothing) {
  Manifest m = make_release(packs, {{"a.bin", filler(2000, 1)}, {"b.bin", filler(10, 2)}});
  ASSERT_TRUE(install(m));
  packs.reset_counts();
  const std::size_t earlier = t.log.events().size();
  BuildPlan p = plan(ctx(), m);
  EXPECT_TRUE(p.files.empty());
  EXPECT_EQ(p.files_present, 2u);
  ASSERT_TRUE(build(ctx(), m, p));
  EXPECT_TRUE(packs.requests().empty());
  auto events = t.log.events();
  ASSERT_EQ(events.size(), earlier + 1);
  const auto* last = std::get_if<Downloaded>(&events.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->bytes, 0u);
  EXPECT_EQ(last->total, 0u);
}

TEST_F(BuildTest, RepeatedChunkIsFetchedOnceAndKeptUntilTheFileIsPublished) {
  const std::string chunk = filler(1000, 5);
  Manifest m = make_release(packs, {{"a.bin", chunk + chunk + chunk}});
  ASSERT_EQ(m.chunks.size(), 1u);
  ASSERT_TRUE(install(m));
  EXPECT_EQ(packs.requests().size(), 1u);
  EXPECT_EQ(packs.bytes_served(), m.chunks[0].stored);
  EXPECT_EQ(object_text(m.files[0]), chunk + chunk + chunk);
  EXPECT_FALSE(chunk_file_exists(m.chunks[0]));
}

// Files of 600, 300, 2500 and 400 bytes with a budget of 2000: batches take up to half of it,
// the 2500-byte file is a batch of its own, and no batch is fetched beside another when the two
// together exceed the budget, so each downloads its chunks before its files are assembled.
TEST_F(BuildTest, BatchesFollowTheBudget) {
  Manifest m = make_release(packs, {{"a.bin", filler(600, 1)},
                                    {"b.bin", filler(300, 2)},
                                    {"c.bin", filler(2500, 3)},
                                    {"d.bin", filler(400, 4)}});
  ctx().batch_budget = 2000;
  std::mutex mu;
  std::vector<std::string> order;
  packs.intercept = [&](const RangeRequest&) -> std::optional<Result<Bytes>> {
    std::lock_guard lock(mu);
    order.push_back("fetch");
    return std::nullopt;
  };
  ctx().progress = [&](const ProgressEvent& e) {
    std::lock_guard lock(mu);
    if (const auto* item = std::get_if<CurrentItem>(&e)) order.push_back(*item->text);
  };
  ASSERT_TRUE(install(m));
  EXPECT_EQ(order, (std::vector<std::string>{"fetch", "a.bin", "b.bin", "fetch", "c.bin", "fetch",
                                             "d.bin"}));
}

// Three batches of 600 bytes within a budget of 2000: the next two are fetched while the first
// is assembled (their chunk files fit the budget beside it). The first build file waits
// (boundedly) for the third fetch, which a build that took turns would only start after
// publishing the first file, and one that fetched one batch ahead after assembling it.
TEST_F(BuildTest, NextBatchesAreFetchedWhileThisOneIsAssembled) {
  Manifest m = make_release(
      packs, {{"a.bin", filler(600, 1)}, {"b.bin", filler(600, 2)}, {"c.bin", filler(600, 3)}});
  ctx().batch_budget = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  int fetches = 0;
  packs.intercept = [&](const RangeRequest&) -> std::optional<Result<Bytes>> {
    std::lock_guard lock(mu);
    order.push_back("fetch");
    ++fetches;
    cv.notify_all();
    return std::nullopt;
  };
  ctx().progress = [&](const ProgressEvent& e) {
    std::lock_guard lock(mu);
    if (const auto* verified = std::get_if<Verified>(&e))
      order.push_back("published " + std::to_string(verified->files));
  };
  class WaitsForTheThirdFetch : public test::FaultFs {
   public:
    WaitsForTheThirdFetch(std::mutex& mu, std::condition_variable& cv, int& fetches)
        : mu_(mu), cv_(cv), fetches_(fetches) {}
    FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override {
      if (is_build_file(p)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return fetches_ >= 3; });
        if (fetches_at_first_ < 0) fetches_at_first_ = fetches_;
      }
      return FaultFs::create_file(p);
    }
    int fetches_at_first() {
      std::lock_guard lock(mu_);
      return fetches_at_first_;
    }

   private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    int& fetches_;
    int fetches_at_first_ = -1;  // the fetches started when the first build file was made
  } fs(mu, cv, fetches);
  ctx().fs = &fs;
  ASSERT_TRUE(install(m));
  EXPECT_EQ(fs.fetches_at_first(), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"fetch", "fetch", "fetch", "published 1",
                                             "published 2", "published 3"}));
  EXPECT_EQ(object_text(m.files[2]), filler(600, 3));
}

// Two batches again: the first is flushed and published while the second is assembled. The
// first object's rename waits (boundedly) for the second build file, which a build that
// published before assembling on would only make after that rename.
TEST_F(BuildTest, BatchIsPublishedWhileTheNextIsAssembled) {
  Manifest m = make_release(packs, {{"a.bin", filler(600, 1)}, {"b.bin", filler(600, 2)}});
  ctx().batch_budget = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  ctx().progress = [&](const ProgressEvent& e) {
    std::lock_guard lock(mu);
    if (const auto* item = std::get_if<CurrentItem>(&e)) order.push_back(*item->text);
    if (const auto* verified = std::get_if<Verified>(&e))
      order.push_back("published " + std::to_string(verified->files));
  };
  class RenameWaitsForTheSecondBuildFile : public test::FaultFs {
   public:
    RenameWaitsForTheSecondBuildFile(std::mutex& mu, std::condition_variable& cv)
        : mu_(mu), cv_(cv) {}
    FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override {
      if (is_build_file(p)) {
        std::lock_guard lock(mu_);
        ++build_files_;
        cv_.notify_all();
      }
      return FaultFs::create_file(p);
    }
    FsStatus rename_no_replace(const std::string& from, const std::string& to) override {
      if (to.find("/objects/") != std::string::npos) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return build_files_ >= 2; });
      }
      return FaultFs::rename_no_replace(from, to);
    }

   private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    int build_files_ = 0;
  } fs(mu, cv);
  ctx().fs = &fs;
  ASSERT_TRUE(install(m));
  EXPECT_EQ(order, (std::vector<std::string>{"a.bin", "b.bin", "published 1", "published 2"}));
  EXPECT_EQ(object_text(m.files[0]), filler(600, 1));
  EXPECT_EQ(object_text(m.files[1]), filler(600, 2));
}

// A chunk shared by files of two batches is a Download step in both: it is fetched twice, and
// the progress total grows to what was really fetched.
TEST_F(BuildTest, ChunkSharedAcrossBatchesIsFetchedInEach) {
  const std::string shared = filler(1000, 9);
  Manifest m =
      make_release(packs, {{"a.bin", shared + filler(500, 1)}, {"b.bin", shared + filler(500, 2)}});
  ctx().batch_budget = 1500;
  BuildPlan p = plan(ctx(), m);
  ASSERT_TRUE(build(ctx(), m, p));
  const ChunkRef& s = m.chunks[m.files[0].chunks[0]];
  EXPECT_EQ(packs.requests().size(), 2u);
  std::uint64_t largest = 0;
  for (const Downloaded& e : t.log.of<Downloaded>()) {
    EXPECT_EQ(e.total, std::max(e.bytes, p.download_bytes));
    largest = std::max(largest, e.bytes);
  }
  EXPECT_EQ(largest, p.download_bytes + s.stored);
  EXPECT_FALSE(chunk_file_exists(s));
}

// Holds the first build file's creation until another build file has been written and closed,
// so that the file assembled on the other thread finishes first.
class FirstBuildFileWaits : public test::FaultFs {
 public:
  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override {
    if (!is_build_file(p)) return FaultFs::create_file(p);
    {
      std::unique_lock lock(mu_);
      // The bound only keeps a build that no longer assembles in parallel from hanging.
      if (!first_taken_) {
        first_taken_ = true;
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_; });
        return FaultFs::create_file(p);
      }
    }
    auto file = FaultFs::create_file(p);
    if (!file) return file;
    return std::make_unique<Closing>(*this, std::move(*file));
  }

 private:
  class Closing final : public WritableFile {
   public:
    Closing(FirstBuildFileWaits& owner, std::unique_ptr<WritableFile> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    FsStatus write(ByteView data) override { return inner_->write(data); }
    FsStatus sync() override { return inner_->sync(); }
    FsStatus close() override {
      auto closed = inner_->close();
      std::lock_guard lock(owner_.mu_);
      owner_.closed_ = true;
      owner_.cv_.notify_all();
      return closed;
    }

   private:
    FirstBuildFileWaits& owner_;
    std::unique_ptr<WritableFile> inner_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool first_taken_ = false;
  bool closed_ = false;
};

// Two files of one batch share a chunk, and the later one, its last user, is done while the
// earlier one has yet to read it: the chunk file stays until the whole batch is built, so the
// chunk is fetched once, with the batch.
TEST_F(BuildTest, ChunkSharedWithinABatchOutlivesItsLastUser) {
  const std::string shared = filler(1000, 9);
  Manifest m = make_release(packs, {{"a.bin", filler(1000, 1) + shared}, {"b.bin", shared}});
  FirstBuildFileWaits fs;
  ctx().fs = &fs;
  ASSERT_TRUE(install(m));
  EXPECT_EQ(packs.requests().size(), 1u);
  EXPECT_EQ(object_text(m.files[0]), filler(1000, 1) + shared);
  EXPECT_EQ(object_text(m.files[1]), shared);
  EXPECT_FALSE(chunk_file_exists(m.chunks[m.files[1].chunks[0]]));
}

// Chunks up to kHeldChunkMax that only their batch reads stay in memory and never become chunk
// files; a larger chunk does, and is gone once its file is published.
TEST_F(BuildTest, SmallChunksOfABatchWriteNoChunkFiles) {
  ReleaseShape shape;
  shape.chunk_size = kHeldChunkMax + 1;
  Manifest m = make_release(packs,
                            {{"a-small.bin", filler(700, 1)},
                             {"b-big.bin", filler(kHeldChunkMax + 1, 2)},
                             {"c-small.bin", filler(900, 3)}},
                            shape);
  class CountsChunkFiles : public test::FaultFs {
   public:
    FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override {
      if (p.find("/state/chunks/") != std::string::npos) ++chunk_files;
      return FaultFs::create_file(p);
    }
    std::atomic<int> chunk_files{0};
  } fs;
  ctx().fs = &fs;
  ASSERT_TRUE(install(m));
  EXPECT_EQ(fs.chunk_files, 1);
  EXPECT_EQ(object_text(m.files[0]), filler(700, 1));
  EXPECT_EQ(object_text(m.files[1]), filler(kHeldChunkMax + 1, 2));
  EXPECT_EQ(object_text(m.files[2]), filler(900, 3));
  EXPECT_TRUE(files_in(chunks_dir(root.path())).empty());
}

// A build cancelled in its second batch keeps the first batch's object and the chunk files it
// stored; the next build downloads exactly what is still missing.
TEST_F(BuildTest, ResumesAfterCancel) {
  ReleaseShape shape;
  shape.gap = 300000;  // every chunk its own request
  Manifest m = make_release(
      packs, {{"a.bin", filler(2000, 1)}, {"b.bin", filler(2000, 2)}, {"c.bin", filler(2000, 3)}},
      shape);
  ctx().batch_budget = 2000;
  ctx().download_threads = 1;
  packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
    if (r.call == 3) t.cancel = true;  // the first request of the second batch
    return std::nullopt;
  };
  auto first = install(m);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(files_in(build_dir(root.path())).empty());

  t.cancel = false;
  packs.intercept = nullptr;
  packs.reset_counts();
  BuildPlan p = plan(ctx(), m);
  EXPECT_EQ(p.files_present, 1u);
  EXPECT_EQ(p.local_chunks, 1u);
  std::uint64_t missing = 0;
  for (std::uint32_t i : {3u, 4u, 5u}) missing += m.chunks[i].stored;
  EXPECT_EQ(p.download_bytes, missing);
  ASSERT_TRUE(build(ctx(), m, p));
  EXPECT_EQ(packs.bytes_served(), missing);
  EXPECT_EQ(object_text(m.files[1]), filler(2000, 2));
}

struct DamagedChunkCase {
  const char* name;
  bool server_corrupts;
  std::string error;
  bool all_local = false;  // the other chunks are chunk files too: each is read ahead of its turn
};

class DamagedChunkTest : public BuildTest, public testing::WithParamInterface<DamagedChunkCase> {};

// A chunk file of the right length but the wrong bytes is found at assembly, deleted, and the
// chunk fetched alone; when the server keeps sending wrong bytes the attempts run out.
TEST_P(DamagedChunkTest, IsRefetchedAlone) {
  Manifest m = make_release(packs, {{"a.bin", filler(3000, 1)}});
  const ChunkRef middle = m.chunks[1];
  std::filesystem::create_directories(chunks_dir(root.path()));
  test::write_text(chunk_path(root.path(), middle.sha256), std::string(middle.size, 'x'));
  if (GetParam().all_local) {
    const std::string body = filler(3000, 1);
    const ChunkRef& first = m.chunks[0];
    const ChunkRef& last = m.chunks[2];
    test::write_text(chunk_path(root.path(), first.sha256), body.substr(0, first.size));
    test::write_text(chunk_path(root.path(), last.sha256), body.substr(body.size() - last.size));
  }
  ctx().attempts = 2;
  if (GetParam().server_corrupts) {
    packs.intercept = [&](const RangeRequest& r) -> std::optional<Result<Bytes>> {
      if (r.offset == middle.offset) return Bytes(r.length, 0);
      return std::nullopt;
    };
  }
  BuildPlan p = plan(ctx(), m);
  EXPECT_EQ(p.local_chunks, GetParam().all_local ? 3u : 1u);
  auto built = build(ctx(), m, p);
  auto alone = std::ranges::count_if(packs.requests(), [&](const RangeRequest& r) {
    return r.offset == middle.offset && r.length == middle.stored;
  });
  EXPECT_FALSE(chunk_file_exists(middle));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(alone, 1);
    EXPECT_EQ(object_text(m.files[0]), filler(3000, 1));
  } else {
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::Integrity);
    EXPECT_EQ(alone, 2);
    EXPECT_TRUE(files_in(build_dir(root.path())).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedChunkTest,
                         testing::Values(DamagedChunkCase{"ServerGood", false, ""},
                                         DamagedChunkCase{"ServerCorrupts", true, "integrity"},
                                         DamagedChunkCase{"AllLocal", false, "", true},
                                         DamagedChunkCase{"AllLocalServerCorrupts", true,
                                                          "integrity", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BuildFailureCase {
  const char* name;
  const char* fail_op;  // a FaultFs change that fails on build files, or nullptr
  const char* prefix;   // replaces the file's prefix text
  bool wrong_digest;
  std::string error;  // display text; for Io errors the code
};

class BuildFailureTest : public BuildTest, public testing::WithParamInterface<BuildFailureCase> {};

// Whatever fails while a file is assembled, its build file is gone afterwards and no object
// appears.
TEST_P(BuildFailureTest, DeletesTheBuildFile) {
  const BuildFailureCase& c = GetParam();
  ReleaseShape shape;
  shape.chunk_size = 256 * 1024;  // a body beyond the 1 MiB buffer is written in several parts
  Manifest m = make_release(packs, {{"a.bin", filler(1300 * 1024, 1), "00ff"}}, shape);
  if (c.prefix != nullptr) m.files[0].prefix_hex = c.prefix;
  if (c.wrong_digest) m.files[0].sha256 = sha256(std::string_view("other"));
  test::FaultFs fs;
  if (c.fail_op != nullptr) {
    fs.fail_when([&](const std::string& op, const std::string& path) {
      // Renames are named by their target, the object.
      return op == c.fail_op &&
             (is_build_file(path) || path.find("/objects/") != std::string::npos);
    });
  }
  ctx().fs = &fs;
  auto built = install(m);
  ASSERT_FALSE(built);
  EXPECT_EQ(
      built.error().kind() == ErrorKind::Io ? built.error().message() : built.error().display(),
      c.error);
  EXPECT_TRUE(files_in(build_dir(root.path())).empty());
  EXPECT_FALSE(object_present(FileSystem::native(), root.path(), object_key(m.files[0]),
                              object_length(m.files[0])));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFailureTest,
    testing::Values(
        BuildFailureCase{"CreateFails", "create", nullptr, false, diag::kBuildFileNotCreated},
        BuildFailureCase{"WriteFails", "write", nullptr, false, diag::kBuildFileNotWritten},
        BuildFailureCase{"SyncFails", "sync", nullptr, false, diag::kBuildFilesNotSynced},
        BuildFailureCase{"ReadOnlyFails", "chmod", nullptr, false, diag::kObjectNotReadOnly},
        BuildFailureCase{"RenameFails", "rename", nullptr, false, diag::kObjectNotRenamed},
        BuildFailureCase{"UpperCasePrefix", nullptr, "00FF", false,
                         "invalid: "s + diag::kPrefixInvalid},
        BuildFailureCase{"OddPrefix", nullptr, "00f", false, "invalid: "s + diag::kHexOddLength},
        BuildFailureCase{"WrongDigest", nullptr, nullptr, true,
                         "integrity: "s + diag::kBuiltFileWrong}),
    [](const auto& info) { return std::string(info.param.name); });

// A build file's name found taken when the file is created is another program's doing: the
// build ends as at an unsafe path, writes nothing into what it found there and publishes no
// object.
TEST_F(BuildTest, ATakenBuildFileNameIsAnUnsafePath) {
  Manifest m = make_release(packs, {{"a.bin", filler(1000, 1)}});
  test::FaultFs fs;
  fs.plant_when([](const std::string& path) { return is_build_file(path); });
  ctx().fs = &fs;
  auto built = install(m);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "unsafe: "s + diag::kBuildFileTaken);
  const auto left = files_in(build_dir(root.path()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(test::read_text(build_dir(root.path()) + "/" + left[0]), test::FaultFs::kPlanted);
  EXPECT_FALSE(object_present(FileSystem::native(), root.path(), object_key(m.files[0]),
                              object_length(m.files[0])));
}

// Published objects reach the disk before anything can refer to them: their folder (and a new
// folder's parent) is synced, and a failed sync is reported. A new object's name is free:
// publishing it removes nothing there first (that would cost a path walk per object).
TEST_F(BuildTest, PublishedObjectsAreDurable) {
  Manifest m = make_release(packs, {{"a.bin", filler(100, 1)}, {"b.bin", filler(100, 2)}});
  std::mutex mu;
  std::vector<std::string> synced;
  std::vector<std::string> removed;
  test::FaultFs fs;
  fs.fail_when([&](const std::string& op, const std::string& path) {
    std::lock_guard lock(mu);
    if (op == "syncdir") synced.push_back(path);
    if (op == "remove" && path.starts_with(objects_dir(root.path()))) removed.push_back(path);
    return false;
  });
  ctx().fs = &fs;
  ASSERT_TRUE(install(m));
  for (const FileEntry& f : m.files) {
    EXPECT_GE(std::ranges::count(synced, parent_of(object_path(root.path(), object_key(f)))), 1);
  }
  EXPECT_GE(std::ranges::count(synced, objects_dir(root.path())), 1);
  EXPECT_EQ(removed, std::vector<std::string>{});

  Manifest other = make_release(packs, {{"c.bin", filler(100, 3)}});
  fs.fail_when([](const std::string& op, const std::string&) { return op == "syncdir"; });
  auto built = install(other);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), diag::kObjectFoldersNotSynced);
}

// A new object's name is not looked up before its rename, which refuses a taken name instead;
// a taken one is looked at then, and a wrong file there is replaced by the object.
TEST_F(BuildTest, ObjectNamesAreLookedUpOnlyWhenTaken) {
  class CountsObjectLookups : public test::FaultFs {
   public:
    FsResult<FileInfo> lookup(const std::string& path, bool follow_links) override {
      // An object's name, not the folders above it (made when missing).
      if (path.find("/objects/") != std::string::npos && name_of(path).size() == 64) {
        ++object_lookups;
      }
      return FaultFs::lookup(path, follow_links);
    }
    std::atomic<int> object_lookups = 0;
  } fs;
  ctx().fs = &fs;
  Manifest m = make_release(packs, {{"a.bin", filler(100, 1)}, {"b.bin", filler(100, 2)}});
  ASSERT_TRUE(install(m));
  EXPECT_EQ(fs.object_lookups, 0);

  Manifest other = make_release(packs, {{"c.bin", filler(100, 3)}});
  const std::string taken = object_path(root.path(), object_key(other.files[0]));
  std::filesystem::create_directories(parent_of(taken));
  test::write_text(taken, "a wrong file");
  ASSERT_TRUE(install(other));
  EXPECT_GE(fs.object_lookups, 1);
  EXPECT_EQ(object_text(other.files[0]), filler(100, 3));
}

TEST_F(BuildTest, CancelBeforeTheFirstBatch) {
  Manifest m = make_release(packs, {{"a.bin", filler(100, 1)}});
  t.cancel = true;
  auto built = install(m);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), diag::kCancelled);
  EXPECT_TRUE(packs.requests().empty());
}

}  // namespace
}  // namespace kvn
