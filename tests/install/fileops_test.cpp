/*
 * Exercises the file primitives of an install root against real temporary folders: path layout,
 * the root lock, whole-file writes, renames with pauses, tree removal and the joining of relative
 * paths. Most cases run a function on the native file system, then read the disk back to see what
 * is left. Where an error or a crash at a set step is needed, FaultFs takes the native system's
 * place, and LinkSwapFs changes the tree while it is being removed. Refusals are compared as
 * displayed text, a kind such as "unsafe: " followed by a diag code, so a change of either breaks
 * the test.
 */
#include "install/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "diag_codes.h"
#include "fault_fs.h"
#include "install/fetch.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "link_swap_fs.h"
#include "temp_dir.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::FaultFs;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace stdfs = std::filesystem;

FileSystem& native() {
  return FileSystem::native();
}

TEST(LayoutTest, PathsAndNames) {
  const std::string root = "/games/kst";
  ObjectKey key{sha256(std::string_view("x")), 0};
  const std::string hex = to_hex(key.digest);
  EXPECT_EQ(object_path(root, key), root + "/objects/" + hex.substr(0, 2) + "/" + hex);
  // A nonzero prefix length becomes part of the object's name: the same digest gives one path at 0
  // and another, ending in ".p3", at 3. The two-character folder still comes from the digest
  // alone.
  key.prefix_len = 3;
  EXPECT_EQ(object_path(root, key), root + "/objects/" + hex.substr(0, 2) + "/" + hex + ".p3");
  EXPECT_EQ(package_dir(root, "game", 7), root + "/packages/game/7");
  EXPECT_EQ(stage_dir(root, "game", "12-3"), root + "/packages/game/.stage-12-3");
  EXPECT_EQ(trash_dir(root, "game", 7, "12-3"), root + "/packages/game/.trash-7-12-3");
  EXPECT_EQ(stored_manifest_path(root, "game", 7), root + "/state/manifests/game-7.bin");
  EXPECT_EQ(record_path(root), root + "/state/record.bin");
  EXPECT_EQ(journal_path(root), root + "/state/journal");
  EXPECT_EQ(chunk_path(root, key.digest), root + "/state/chunks/" + hex);
  EXPECT_EQ(build_path(root, "12-3"), root + "/state/build/obj-12-3");
  // A lane has a build folder of its own, and the file name inside keeps the "obj-" form used
  // without lanes.
  EXPECT_EQ(build_path_in(build_lane_dir(root, 2), "12-4"), root + "/state/build/lane-2/obj-12-4");

  // The process id, for the cleanup of what an ended process left, and random bits that no
  // other program can guess the next name from.
  std::string a = next_token(), b = next_token();
  EXPECT_NE(a, b);
  const std::string pid = std::to_string(::getpid()) + "-";
  for (const std::string& token : {a, b}) {
    ASSERT_TRUE(token.starts_with(pid)) << token;
    // What follows the pid and its dash has a fixed width: 16 lower-case hex digits, that is 64
    // bits. A token that dropped leading zeros would fail here now and then.
    const std::string bits = token.substr(pid.size());
    EXPECT_EQ(bits.size(), 16u) << token;
    EXPECT_EQ(bits.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }

  // A digit may open a name, and dots, underscores and dashes may follow. The refused names cover
  // an upper-case letter, a leading dash, an empty name, 65 characters, a space and a slash; the
  // slash matters because the name becomes a folder of its own under packages/.
  for (const char* ok : {"game", "launcher", "a.b_c-1", "9"}) EXPECT_TRUE(check_package_name(ok));
  for (const std::string& bad :
       std::vector<std::string>{"Game", "-game", "", std::string(65, 'a'), "ga me", "g/a"}) {
    auto s = check_package_name(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().display(), "invalid: "s + diag::kPackageNameNotSlug);
  }
}

TEST(RootLockTest, SecondHolderWaitsThenFailsBusy) {
  TempDir root;
  // A wait of zero still takes a free lock; the time is how long to wait for another holder.
  auto first = acquire_lock(native(), root.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().display();
  auto start = std::chrono::steady_clock::now();
  // The second attempt comes from the same process, so the lock has to exclude a second holder
  // there too and not just other processes.
  auto second = acquire_lock(native(), root.path(), std::chrono::milliseconds(500));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "busy: "s + diag::kRootLocked);
  // Only the lower bound is checked: giving up early is an error, while a slow machine may take
  // longer than 500 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  first = fail(ReleaseError::cancelled());  // drops the guard
  // The lock taken here lives in a temporary and is released at the end of the statement.
  EXPECT_TRUE(acquire_lock(native(), root.path(), std::chrono::milliseconds(0)));
  // Releasing the lock leaves its file on disk, so the existence of the file says nothing about
  // whether the lock is held.
  EXPECT_TRUE(stdfs::exists(lock_path(root.path())));
}

TEST(RootLockTest, StaleLockFileDoesNotBlock) {
  TempDir root;
  // A file with another pid in it, but with nobody holding it, stands for a holder that has ended.
  // Even a wait of zero must succeed, so the text in the file cannot be what decides.
  write_text(lock_path(root.path()), "99999999\nold holder\n");
  auto lock = acquire_lock(native(), root.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
#ifdef _WIN32
  lock = fail(ReleaseError::cancelled());  // held with share mode 0, nobody can read it meanwhile
#endif
  std::string text = read_text(lock_path(root.path()));
  // The new holder's pid has to replace the old text from the first byte; appending would leave
  // "99999999" in front.
  EXPECT_TRUE(text.starts_with(std::to_string(::getpid()) + "\n")) << text;
}

TEST(WriteAtomicTest, ReplacesWholeFileOrLeavesItAlone) {
  TempDir dir;
  const std::string target = dir / "state/journal";
  ASSERT_TRUE(write_atomic(native(), target, as_bytes("first version, long")));
  // The second text is shorter than the first on purpose: written over the old bytes without
  // cutting the file, it would read "secondversion, long".
  ASSERT_TRUE(write_atomic(native(), target, as_bytes("second")));
  EXPECT_EQ(read_text(target), "second");
  // One entry in the folder means that the two finished writes left no temporary file beside the
  // target.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "state"), stdfs::directory_iterator()),
            1);

  // A crash between the flush and the rename: the old file stays, beside a ".tmp-" sibling.
  FaultFs fs;
  fs.fail_when([](const std::string& op, const std::string&) { return op == "rename"; });
  fs.crash_at(0);
  FaultFs crashing;
  crashing.crash_at(3);  // create, write, sync succeed; the rename never happens
  auto r = write_atomic(crashing, target, as_bytes("third"));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(target), "second");
  bool temp_left = false;
  for (auto& e : stdfs::directory_iterator(dir / "state")) {
    // Directory order is unspecified and the journal itself is listed too, so the result is
    // gathered over all entries.
    temp_left |= e.path().filename().string().starts_with("journal.tmp-");
  }
  EXPECT_TRUE(temp_left);

  // A rename that keeps failing is retried, then the temporary file is removed.
  auto failed = write_atomic(fs, dir / "other", as_bytes("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), diag::kAtomicRenameFailed);
  EXPECT_FALSE(stdfs::exists(dir / "other"));
}

// The name of a new file is the engine's own choice: something already there under it was put
// there by another program that guessed it, to own or lead elsewhere what the engine writes. It
// is an unsafe path, nothing is written into it and the planted file stays as it was.
TEST(FreshNamesTest, ATakenNameIsAnUnsafePath) {
  TempDir root;
  const Sha256Digest chunk = sha256(std::string_view("chunk"));
  struct Case {
    const char* name;
    std::string target;  // what the creation was for
    std::function<Status(FileSystem&)> write;
    const char* code;
  };
  // The closures hold root and chunk by reference, which works because the table is used up within
  // the same test body.
  const std::vector<Case> cases{
      {"a file written whole", root / "state/journal",
       [&](FileSystem& fs) { return write_atomic(fs, root / "state/journal", as_bytes("new")); },
       diag::kAtomicTempTaken},
      {"a chunk file", chunk_path(root.path(), chunk),
       [&](FileSystem& fs) {
         return store_chunk(fs, root.path(), chunk, as_bytes(std::string_view("chunk")));
       },
       diag::kChunkTempTaken},
  };
  // Creating the chunks folder creates state/ on the way, so the folders of both targets exist
  // before anything is planted in them.
  stdfs::create_directories(chunks_dir(root.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    std::vector<std::string> planted;
    // Says yes to whatever path it is asked about and notes it, since the random token in the name
    // keeps the test from knowing it beforehand.
    fs.plant_when([&](const std::string& path) {
      planted.push_back(path);
      return true;
    });
    auto written = c.write(fs);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "unsafe: "s + c.code);
    // One planted path means one attempt: a taken name ends the write and is not answered by
    // trying the next name.
    ASSERT_EQ(planted.size(), 1u);
    // The temporary name starts with the target's own, for example "journal.tmp-" for
    // state/journal.
    EXPECT_TRUE(name_of(planted[0]).starts_with(std::string(name_of(c.target)) + ".tmp-"));
    EXPECT_EQ(read_text(planted[0]), FaultFs::kPlanted);
    EXPECT_FALSE(stdfs::exists(c.target));
  }
}

TEST(RenameWithRetryTest, PausesAndGivingUp) {
  TempDir dir;
  write_text(dir / "a", "a");
  FaultFs fs;
  fs.fail_when([](const std::string& op, const std::string&) { return op == "rename"; });
  auto r = rename_with_retry(fs, dir / "a", dir / "b");
  ASSERT_FALSE(r);
  // The pause doubles from 20 to 320 and is then held at 400 instead of reaching 640. Eight
  // pauses, 1820 in all, bound how long a rename that keeps failing can hold up its caller.
  EXPECT_EQ(fs.pauses(), (std::vector<long>{20, 40, 80, 160, 320, 400, 400, 400}));

  FaultFs plain;
  auto gone = rename_with_retry(plain, dir / "missing", dir / "b");
  ASSERT_FALSE(gone);
  // A missing source is told apart by not_found and returned without a pause, since waiting would
  // not bring it back.
  EXPECT_TRUE(gone.error().not_found);
  EXPECT_TRUE(plain.pauses().empty());

  ASSERT_TRUE(rename_with_retry(plain, dir / "a", dir / "b"));
  write_text(dir / "c", "c");
  ASSERT_TRUE(rename_with_retry(plain, dir / "c", dir / "b"));  // replaces
  EXPECT_EQ(read_text(dir / "b"), "c");
}

TEST(RemoveTreeTest, NeverFollowsLinks) {
  KST_SKIP_WITHOUT_SYMLINKS();
  TempDir dir;
  write_text(dir / "outside/keep.txt", "keep");
  write_text(dir / "tree/a/b/file", "x");
  // One link to a folder deep in the tree and one to a file at its top, both leading to outside/,
  // so following either kind would cost keep.txt.
  stdfs::create_directory_symlink(dir / "outside", dir / "tree/a/link");
  stdfs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");
  EXPECT_EQ(remove_tree(native(), dir / "tree"), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_EQ(read_text(dir / "outside/keep.txt"), "keep");
  // The result is the number of entries that could not be removed, and a tree that was never there
  // counts as 0, so a removal can be repeated.
  EXPECT_EQ(remove_tree(native(), dir / "nothing"), 0u);

  // A link given directly is removed as itself.
  stdfs::create_directory_symlink(dir / "outside", dir / "direct");
  EXPECT_EQ(remove_tree(native(), dir / "direct"), 0u);
  EXPECT_TRUE(stdfs::exists(dir / "outside/keep.txt"));

  // Entries that cannot be removed are counted and their folders kept.
  write_text(dir / "t2/a/x", "x");
  write_text(dir / "t2/b", "b");
  FaultFs fs;
  fs.fail_when([&](const std::string& op, const std::string& p) {
    return op == "remove" && p.ends_with("/a/x");
  });
  // The count is 1, for x alone: t2/a and t2 stay as well because they are not empty, but they are
  // not added to it. The sibling b still goes, so one failure does not end the removal.
  EXPECT_EQ(remove_tree(fs, dir / "t2"), 1u);
  EXPECT_TRUE(stdfs::exists(dir / "t2/a/x"));
  EXPECT_FALSE(stdfs::exists(dir / "t2/b"));
}

// Another account swaps a folder of the tree for a link to another installation once the removal
// has begun: the rest of the tree goes, the other installation stays whole.
TEST(RemoveTreeTest, AFolderSwappedForALinkDuringTheRemovalLeadsNowhereElse) {
  KST_SKIP_WITHOUT_SYMLINKS();
  TempDir dir;
  // Both trees have the same layout and each file holds the name of its installation, so a removal
  // led astray would find matching names to delete.
  for (const std::string base : {"mine", "other"}) {
    for (const char* file : {"a", "b", "c"}) {
      write_text(dir / (base + "/packages/game/7/" + file), base);
    }
  }
  test::LinkSwapFs fs(dir / "mine/packages", dir / "other/packages");
  EXPECT_EQ(remove_tree(fs, dir / "mine/packages"), 0u);
  // Without this check the test would also pass if the swap had never taken place.
  EXPECT_TRUE(fs.swapped());
  for (const char* file : {"a", "b", "c"}) {
    EXPECT_EQ(read_text(dir / (std::string("other/packages/game/7/") + file)), "other") << file;
  }
  // symlink_status looks at the name itself, so a link left there is noticed whatever it points
  // to.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "mine/packages")));
}

TEST(SafeJoinTest, StaysUnderItsBase) {
  EXPECT_EQ(*safe_join("/r/stage", "bin/a.exe"), "/r/stage/bin/a.exe");
  // The rules are the same on each platform: a backslash separates parts as a slash does, and a
  // colon anywhere makes the path count as absolute, so "a:b" is refused like "C:/x". "a./b" is
  // refused because Windows drops a trailing dot, which would let "a." and "a" name one folder.
  // The empty path fails as a part that is not plain.
  const std::pair<const char*, std::string> bad[] = {
      {"/etc/passwd", "unsafe: "s + diag::kJoinedPathAbsolute},
      {"C:/x", "unsafe: "s + diag::kJoinedPathAbsolute},
      {"\\x", "unsafe: "s + diag::kJoinedPathAbsolute},
      {"a/../b", "unsafe: "s + diag::kJoinedPartNotPlain},
      {"a//b", "unsafe: "s + diag::kJoinedPartNotPlain},
      {"a/./b", "unsafe: "s + diag::kJoinedPartNotPlain},
      {"a\\..\\b", "unsafe: "s + diag::kJoinedPartNotPlain},
      {"a:b", "unsafe: "s + diag::kJoinedPathAbsolute},
      {"a./b", "unsafe: "s + diag::kJoinedPartNotPlain},
      {"", "unsafe: "s + diag::kJoinedPartNotPlain},
  };
  for (const auto& [rel, code] : bad)
    EXPECT_EQ(safe_join("/r", rel).error().display(), code) << rel;
}

TEST(PrepareParentsTest, CreatesFoldersAndRefusesLinks) {
  TempDir dir;
  // Gives back the joined path and creates a and a/b, but not c.dat itself: writing the file is
  // left to the caller.
  auto target = prepare_parents(native(), dir.path(), "a/b/c.dat");
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(*target, dir / "a/b/c.dat");
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b"));
  EXPECT_FALSE(stdfs::exists(dir / "a/b/c.dat"));

  TempDir file_in_way;
  write_text(file_in_way / "a/b", "a file");
  EXPECT_EQ(prepare_parents(native(), file_in_way.path(), "a/b/c.dat").error().display(),
            "unsafe: "s + diag::kParentNotFolder);

  // The checks that need no links have run by now, so a skip loses just the ones below.
  KST_SKIP_WITHOUT_SYMLINKS();
  TempDir linked;
  write_text(linked / "elsewhere/x", "x");
  stdfs::create_directory_symlink(linked / "elsewhere", linked / "a");
  EXPECT_EQ(prepare_parents(native(), linked.path(), "a/b/c.dat").error().display(),
            "unsafe: "s + diag::kParentIsLink);
  // The refusal has to come before any folder is made: a b here would have been created through
  // the link.
  EXPECT_FALSE(stdfs::exists(linked / "elsewhere/b"));

  TempDir link_target;
  stdfs::create_directories(link_target / "a");
  // Here the parent is a real folder and the last part is the link, which has a code of its own. A
  // link to a folder is refused there like one to a file.
  stdfs::create_symlink(link_target / "a", link_target / "a/c.dat");
  EXPECT_EQ(prepare_parents(native(), link_target.path(), "a/c.dat").error().display(),
            "unsafe: "s + diag::kTargetIsLink);
}

}  // namespace
}  // namespace kvn
