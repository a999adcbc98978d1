// The system's own file system held to the contract of platform/fs.h, on every system the
// program runs on.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/parallel_flush.h"
#include "platform/path_syntax.h"
#include "temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <aclapi.h>

#include "platform/win32.h"
#else
#include "local_accounts.h"
#endif

namespace kvn {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace stdfs = std::filesystem;

// Hands out a reference to the file system under test, so the tests keep no copy or state of their
// own.
FileSystem& native() {
  return FileSystem::native();
}

TEST(NativeFsTest, LockIsExclusiveAndKeepsWhatTheFileHeld) {
  TempDir dir;
  const std::string path = dir / "lock";
  write_text(path, "old holder, a longer text\n");
  {
    auto first = native().open_exclusive(path);
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE((*first)->write_at_start("42\n"));
    auto second = native().open_exclusive(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().sharing_violation) << second.error().code;
  }
  EXPECT_EQ(read_text(path), "42\n holder, a longer text\n");
  EXPECT_TRUE(native().open_exclusive(dir / "new-lock"));
}

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The lock is the user's alone: anyone who may open it can hold it (a shared flock needs no
// more than reading) and so keep the user's updates out for as long as it likes. A new lock file
// is owner-only whatever the umask, an older one that others may open is made so, and one of
// another account is refused, nothing done to it.
TEST(NativeFsTest, TheLockFileIsTheUsersAlone) {
  TempDir dir;
  const mode_t umask_before = ::umask(0);
  { ASSERT_TRUE(native().open_exclusive(dir / "new")); }
  ::umask(umask_before);
  EXPECT_EQ(mode_of(dir / "new"), 0600u);

  write_text(dir / "older", "");
  ::chmod((dir / "older").c_str(), 0644);
  { ASSERT_TRUE(native().open_exclusive(dir / "older")); }
  EXPECT_EQ(mode_of(dir / "older"), 0600u);

  const std::string theirs = dir / "theirs";
  write_text(theirs, "");
  ::chmod(theirs.c_str(), 0666);
  test::give_to(test::other_account(), theirs);
  auto refused = native().open_exclusive(theirs);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unsafe_entry) << refused.error().code;
  EXPECT_EQ(mode_of(theirs), 0666u);
}

// What the engine reads or locks must be a regular file. A FIFO in its place would hold an open
// for reading until a writer comes (for ever when none does), a device or socket is no file of
// the engine's: each is refused at once, before anything is read from it. Both ends of the FIFO
// are held here, so that an open that does not refuse it returns and fails this test instead of
// hanging it.
TEST(NativeFsTest, SpecialFilesAreRefusedBeforeAnythingIsRead) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_ends, 0);
  ASSERT_NO_THROW(stdfs::create_symlink("/dev/zero", dir / "device"));
  const std::string socket_path = dir / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(native().create_directory(dir / "folder"));

  const std::string copy = dir / "copy";
  for (const char* name : {"fifo", "device", "socket", "folder"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    auto read = native().read_file(path, 100);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().unsafe_entry) << read.error().code;
    auto opened = native().open_read(path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().unsafe_entry) << opened.error().code;
    auto locked = native().open_exclusive(path);
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().unsafe_entry) << locked.error().code;
    auto copied = native().copy_file(path, copy);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().unsafe_entry) << copied.error().code;
    EXPECT_EQ(native().lookup(copy, false)->kind, FileKind::Missing);
  }
  ::close(listener);
  ::close(fifo_ends);
}
#endif

// What the engine creates is new or nothing: whatever stands under the name already (a file, on
// POSIX also a link or a link to nothing) is left as it is and the creation fails with
// already_exists, so that another account which put it there first never comes to own, or lead
// elsewhere, what the engine writes.
TEST(NativeFsTest, CreationsNeverOpenWhatIsAlreadyThere) {
  TempDir dir;
  const std::string target = dir / "target";
  const std::string nothing = dir / "nothing";
  write_text(target, "kept");
  struct Plant {
    const char* name;
    void (*plant)(const std::string& at, const std::string& target, const std::string& nothing);
  };
  const std::vector<Plant> plants{
      {"a file", [](const std::string& at, const std::string&,
                    const std::string&) { write_text(at, "planted"); }},
#ifndef _WIN32
      {"a link to a file", [](const std::string& at, const std::string& target,
                              const std::string&) { stdfs::create_symlink(target, at); }},
      {"a link to nothing", [](const std::string& at, const std::string&,
                               const std::string& nothing) { stdfs::create_symlink(nothing, at); }},
#endif
  };
  struct Creation {
    const char* name;
    FsStatus (*create)(const std::string& path);
  };
  const Creation creations[] = {
      {"create_file",
       [](const std::string& path) -> FsStatus {
         auto file = native().create_file(path);
         if (!file) return std::unexpected(file.error());
         return {};
       }},
      {"create_file_read_only",
       [](const std::string& path) -> FsStatus {
         auto file = native().create_file_read_only(path);
         if (!file) return std::unexpected(file.error());
         return {};
       }},
  };
  for (const Creation& c : creations) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(c.name) + " over " + p.name);
      const std::string at = dir / "taken";
      std::error_code ignored;
      stdfs::remove(at, ignored);
      p.plant(at, target, nothing);
      auto created = c.create(at);
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().already_exists) << created.error().code;
      EXPECT_EQ(read_text(target), "kept");
      EXPECT_FALSE(stdfs::exists(nothing));
      if (stdfs::is_regular_file(stdfs::symlink_status(at))) {
        EXPECT_EQ(read_text(at), "planted");
      }
    }
  }
}

TEST(NativeFsTest, CopyNeverReplacesAndRenameDoesUnlessAsked) {
  TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  // A refused copy must report already_exists and leave the target's content alone.
  auto copied = native().copy_file(dir / "a", dir / "b");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().already_exists) << copied.error().code;
  EXPECT_EQ(read_text(dir / "b"), "b");
  ASSERT_TRUE(native().copy_file(dir / "a", dir / "c"));
  EXPECT_EQ(read_text(dir / "c"), "a");
  ASSERT_TRUE(native().rename_replace(dir / "c", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "a");
  // A path with nothing there is a successful lookup of kind Missing, not an error, which is why
  // the result can be dereferenced directly.
  EXPECT_EQ(native().lookup(dir / "c", false)->kind, FileKind::Missing);

  write_text(dir / "d", "d");
  // Both names are checked after the refusal: the target keeps its content and the source is still
  // in place, so nothing is lost.
  auto kept = native().rename_no_replace(dir / "d", dir / "b");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().already_exists) << kept.error().code;
  EXPECT_EQ(read_text(dir / "b"), "a");
  EXPECT_EQ(read_text(dir / "d"), "d");
  ASSERT_TRUE(native().rename_no_replace(dir / "d", dir / "e"));
  EXPECT_EQ(read_text(dir / "e"), "d");
  EXPECT_EQ(native().lookup(dir / "d", false)->kind, FileKind::Missing);
}

// A new file never replaces what is there; what is made owner-only, and only that, opens as the
// user's private file.
TEST(NativeFsTest, NewFilesReplaceNothingAndOwnerOnlyOnesOpenAsPrivate) {
  TempDir dir;
  write_text(dir / "taken", "old");
  auto taken = native().create_new_file(dir / "taken", Access::OwnerOnly);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().already_exists) << taken.error().code;
  EXPECT_EQ(read_text(dir / "taken"), "old");

  // The private folder is made first because the key file is created inside it.
  ASSERT_TRUE(native().create_private_directory(dir / "keys"));
  const std::string key = dir / "keys/key";
  auto file = native().create_new_file(key, Access::OwnerOnly);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE((*file)->write(as_bytes("secret")));
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_text(key), "secret");

  // An absent file and an unfit one give different flags: not_found here, but permission_denied
  // for the folder below, which exists and is no private file.
  auto missing = native().open_private(dir / "keys/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().code;
  auto folder = native().open_private(dir / "keys");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().permission_denied) << folder.error().code;
#ifndef _WIN32
  // Wine keeps no access list of its own: it derives one from the file's POSIX mode, which
  // gives everyone read access, so an owner-only file opens as private on POSIX only here.
  auto opened = native().open_private(key);
  ASSERT_TRUE(opened) << opened.error().text;
  // The buffer is larger than the file, so the call has to report the 6 bytes of "secret" and not
  // the 16 it had room for.
  std::vector<std::uint8_t> buffer(16);
  auto n = (*opened)->read_at(0, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  const auto owner_only = stdfs::perms::owner_all;
  // The modes are compared exactly, 0700 for the folder and 0600 for the file, so a single bit for
  // the group or others fails the test.
  EXPECT_EQ(stdfs::status(dir / "keys").permissions(), owner_only);
  EXPECT_EQ(stdfs::status(key).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the link's target is
    // passed in as an argument.
    void (*make)(const std::string& path, const std::string& target);
  };
  const Case unfit[] = {
      {"readable by others",
       [](const std::string& path, const std::string&) {
         write_text(path, "secret");
         stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::others_read);
       }},
      {"link to a private file",
       [](const std::string& path, const std::string& target) {
         stdfs::create_symlink(target, path);
       }},
      {"link to nothing",
       [](const std::string& path, const std::string&) { stdfs::create_symlink("none", path); }},
  };
  for (const Case& c : unfit) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "keys/unfit";
    // The cases share one name, so the previous one is cleared first. For a symbolic link this
    // removes the link and not its target, so the key survives for later cases, and an absent path
    // is no error.
    stdfs::remove(path);
    c.make(path, key);
    auto r = native().open_private(path);
    ASSERT_FALSE(r);
    // Even the link to nothing gives permission_denied and not not_found: the link itself is
    // refused, whatever it points to.
    EXPECT_TRUE(r.error().permission_denied) << r.error().code;
  }
#endif
}

TEST(NativeFsTest, ReadOnlyFileIsRemovedAndItsOtherLinkStaysReadOnly) {
  TempDir dir;
  write_text(dir / "object", "content");
  // Both names belong to one file, so read-only set through "object" also shows through "placed".
  ASSERT_TRUE(native().hard_link(dir / "object", dir / "placed"));
  ASSERT_TRUE(native().set_read_only(dir / "object", true));
  EXPECT_TRUE(native().lookup(dir / "placed", false)->read_only);
  // Windows refuses to delete a read-only file, so there the attribute has to be cleared first. It
  // belongs to the file and not to the name, so the remaining link would stay writable unless it
  // were set again, which the lookup of "object" checks.
  ASSERT_TRUE(native().remove_file(dir / "placed"));
  EXPECT_EQ(native().lookup(dir / "placed", false)->kind, FileKind::Missing);
  EXPECT_TRUE(native().lookup(dir / "object", false)->read_only);
  ASSERT_TRUE(native().set_read_only(dir / "object", false));
  EXPECT_FALSE(native().lookup(dir / "object", false)->read_only);
  // Removing an absent file is an error with not_found set, unlike a lookup of the same path.
  auto missing = native().remove_file(dir / "placed");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().text.empty());
}

// A held folder is the folder it was opened as, wherever its path leads later: POSIX lets the
// path move on (the calls stay with the folder), Windows lets nobody rename it while it is held.
TEST(NativeFsTest, AHeldFolderStaysTheFolderItWasOpenedAs) {
  TempDir dir;
  write_text(dir / "root/marker", "mine");
  auto held = native().open_folder(dir / "root");
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_TRUE(*native().is_held_folder(**held, dir / "root"));
  std::error_code moved;
  stdfs::rename(dir / "root", dir / "aside", moved);
#ifdef _WIN32
  EXPECT_TRUE(moved) << "a held folder was renamed";
#else
  ASSERT_FALSE(moved) << moved.message();
  write_text(dir / "root/marker", "someone else's");
  EXPECT_FALSE(*native().is_held_folder(**held, dir / "root"));
  EXPECT_TRUE(*native().is_held_folder(**held, dir / "aside"));
#endif
  auto marker = native().read_file_beneath(**held, "marker", 100);
  ASSERT_TRUE(marker) << marker.error().text;
  EXPECT_EQ(as_text(*marker), "mine");
  auto listed = native().list_beneath(**held);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "marker");
  EXPECT_EQ((*listed)[0].kind, FileKind::File);
  EXPECT_FALSE(*native().is_held_folder(**held, dir / "absent"));
  // Nothing but a folder is held, and nothing but one plain name is looked up beneath it.
  EXPECT_FALSE(native().open_folder(dir / "absent"));
  EXPECT_TRUE(native().open_folder_beneath(**held, "absent").error().not_found);
  EXPECT_FALSE(native().open_folder_beneath(**held, "marker"));
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(native().read_file_beneath(**held, name, 100)) << name;
    EXPECT_FALSE(native().remove_beneath(**held, name, false)) << name;
  }
  // Too large for its limit, or a folder: not read.
  EXPECT_FALSE(native().read_file_beneath(**held, "marker", 3));
}

// The removal beneath a held folder: a whole tree, read-only files (whose other hard links stay
// read-only) and, on POSIX, folders the owner made read-only; missing is nothing to do.
TEST(NativeFsTest, RemovalBeneathAHeldFolderTakesTheTreeAndNothingElse) {
  TempDir dir;
  write_text(dir / "root/objects/ab/abcdef", "object");
  write_text(dir / "root/packages/game/7/Game.exe", "game");
  write_text(dir / "root/mine.txt", "stays");
  ASSERT_TRUE(native().hard_link(dir / "root/objects/ab/abcdef", dir / "kept-link"));
  ASSERT_TRUE(native().set_read_only(dir / "root/objects/ab/abcdef", true));
#ifndef _WIN32
  for (const char* folder : {"root/objects/ab", "root/objects"}) {
    stdfs::permissions(dir / folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  }
#endif
  auto held = native().open_folder(dir / "root");
  ASSERT_TRUE(held) << held.error().text;
  for (const char* name : {"objects", "packages/game", "packages", "absent", "absent/below"}) {
    auto left = native().remove_tree_beneath(**held, name);
    ASSERT_TRUE(left) << name << ": " << left.error().text;
    EXPECT_EQ(*left, 0u) << name;
  }
  auto listed = native().list_beneath(**held);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "mine.txt");
  EXPECT_TRUE(native().lookup(dir / "kept-link", false)->read_only);
  EXPECT_EQ(read_text(dir / "kept-link"), "object");
}

// Links met by the removal are removed as themselves and what they name stays; a link on the
// way to what is to be removed fails the call, since what lies past it is not beneath the folder.
TEST(NativeFsTest, RemovalBeneathAHeldFolderNeverFollowsALink) {
  KST_SKIP_WITHOUT_SYMLINKS();
  TempDir dir;
  write_text(dir / "outside/keep.txt", "keep");
  write_text(dir / "root/tree/a/file", "x");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/tree/a/folder-link");
  stdfs::create_symlink(dir / "outside/keep.txt", dir / "root/tree/file-link");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/direct");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/via");
  auto held = native().open_folder(dir / "root");
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_EQ(native().remove_tree_beneath(**held, "tree").value_or(9), 0u);
  EXPECT_EQ(native().remove_tree_beneath(**held, "direct").value_or(9), 0u);
  EXPECT_FALSE(native().remove_tree_beneath(**held, "via/keep.txt"));
  EXPECT_FALSE(native().read_file_beneath(**held, "via", 100));
  EXPECT_FALSE(native().open_folder(dir / "root/via"));
  EXPECT_EQ(read_text(dir / "outside/keep.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "root/tree")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "root/direct")));
}

#ifndef _WIN32
// A FIFO where a file is read is a failure at once, not a wait for a writer.
TEST(NativeFsTest, ReadingBeneathAHeldFolderNeverWaitsOnAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto held = native().open_folder(dir.path());
  ASSERT_TRUE(held);
  auto read = native().read_file_beneath(**held, "fifo", 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().unsafe_entry) << read.error().code;
}
#endif

TEST(NativeFsTest, LookupAndListing) {
  TempDir dir;
  write_text(dir / "folder/file", "12345");
  // A whole number of seconds avoids rounding. The file clock may count from another epoch, so the
  // time is converted, while lookup reports seconds since 1970.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  stdfs::last_write_time(dir / "folder/file", std::chrono::file_clock::from_sys(when));
  auto info = native().lookup(dir / "folder/file", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::File);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->read_only);
  EXPECT_EQ(info->modified, 1'700'000'000);
  EXPECT_EQ(native().lookup(dir / "folder", true)->kind, FileKind::Directory);
  // A path that runs through a plain file counts as missing, although POSIX systems report this
  // with a different error than an absent name.
  EXPECT_EQ(native().lookup(dir / "folder/file/below", false)->kind, FileKind::Missing);

  auto entries = native().list(dir.path());
  ASSERT_TRUE(entries);
  // One entry means that the listing does not descend into "folder" and leaves out the "." and
  // ".." entries.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "folder");
  EXPECT_EQ((*entries)[0].kind, FileKind::Directory);
  EXPECT_FALSE(native().list(dir / "folder/file"));
  EXPECT_TRUE(native().list(dir / "absent").error().not_found);

  // The listing with each entry's lookup says what lookup says, links not followed.
  write_text(dir / "folder/other", "");
  auto detailed = native().list_with_info(dir / "folder");
  ASSERT_TRUE(detailed) << detailed.error().text;
  ASSERT_EQ(detailed->size(), 2u);
  for (const DirEntryInfo& e : *detailed) {
    // Each entry holds only a name, so the folder has to be put back in front before it can be
    // looked up alone.
    auto alone = native().lookup(path_join(dir / "folder", e.name), false);
    EXPECT_EQ(e.info.kind, alone->kind) << e.name;
    EXPECT_EQ(e.info.size, alone->size) << e.name;
    EXPECT_EQ(e.info.modified, alone->modified) << e.name;
  }
  EXPECT_TRUE(native().list_with_info(dir / "absent").error().not_found);
}

// The flushes the engine's durability rests on: a batch of closed files at once, a folder's
// entries, and a batch of folders. A few are flushed each in turn, many at once (on Linux by one
// flush of their file system); either way each must be there: one that is not is a failure, not
// swallowed by a flush of the whole volume. Every other file is made as the build makes its
// files, read-only from the start where the system allows it, and is flushed all the same; the
// files lie in two folders, as a batch's files lie in its assemblers' folders.
TEST(NativeFsTest, FlushesSucceedOnFilesAndFolders) {
  for (const std::size_t count : {std::size_t{3}, kWholeVolumeFlushMin}) {
    TempDir dir;
    ASSERT_TRUE(native().create_directory(dir / "one"));
    ASSERT_TRUE(native().create_directory(dir / "two"));
    std::vector<std::string> paths;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = (i % 3 == 0 ? "one/f" : "two/f") + std::to_string(i);
      std::unique_ptr<WritableFile> file;
      bool read_only = false;
      if (i % 2 == 0) {
        auto created = native().create_file(dir / name);
        ASSERT_TRUE(created) << created.error().text;
        file = std::move(*created);
      } else {
        auto created = native().create_file_read_only(dir / name);
        ASSERT_TRUE(created) << created.error().text;
        file = std::move(created->file);
        read_only = created->read_only;
#ifdef _WIN32
        EXPECT_FALSE(read_only) << "a read-only file could not be flushed by its path";
#else
        EXPECT_TRUE(read_only);
#endif
      }
      ASSERT_TRUE(file->write(as_bytes(name)));
      ASSERT_TRUE(file->start_writeout());
      ASSERT_TRUE(file->close());
      EXPECT_EQ(native().lookup(dir / name, false)->read_only, read_only) << name;
      paths.push_back(dir / name);
      ASSERT_TRUE(native().create_directory(dir / ("d" + std::to_string(i))));
      folders.push_back(dir / ("d" + std::to_string(i)));
    }
    auto synced = native().sync_files(paths);
    EXPECT_TRUE(synced) << count << ": " << synced.error().text;
    auto folder = native().sync_directory(dir.path());
    EXPECT_TRUE(folder) << folder.error().text;
    auto synced_folders = native().sync_directories(folders);
    EXPECT_TRUE(synced_folders) << count << ": " << synced_folders.error().text;
    EXPECT_EQ(read_text(dir / "one/f0"), "one/f0");
    EXPECT_EQ(read_text(dir / "two/f1"), "two/f1");

    paths.insert(paths.begin() + 1, dir / "one/gone");
    auto missing = native().sync_files(paths);
    ASSERT_FALSE(missing) << count;
    EXPECT_TRUE(missing.error().not_found) << count;
    folders.push_back(dir / "gone-folder");
    auto missing_folder = native().sync_directories(folders);
    ASSERT_FALSE(missing_folder) << count;
    EXPECT_TRUE(missing_folder.error().not_found) << count;
  }
}

// Every file of a batch is flushed exactly once, whatever the number of workers; the first
// failure comes back, and no file is flushed twice on the way. How many the other workers take
// before they see the failure is the scheduler's: a worker held up between its failed flush
// and the stop lets the others take all the rest (a 2-core ASan run did), so it is not counted.
TEST(NativeFsTest, ParallelFlushTakesEachFileOnceAndStopsAtAFailure) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, kFlushWorkers, 1000 * kFlushWorkers}) {
    std::vector<std::atomic<int>> flushed(count);
    EXPECT_TRUE(flush_in_parallel(count, [&](std::size_t i) -> FsStatus {
      ++flushed[i];
      return {};
    }));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(flushed[i].load(), 1) << i << " of " << count;
  }
  constexpr std::size_t kFiles = 100000;
  std::vector<std::atomic<int>> taken(kFiles);
  auto failed = flush_in_parallel(kFiles, [&](std::size_t i) -> FsStatus {
    ++taken[i];
    if (i == 10) return std::unexpected(OsError{.code = 5, .text = "flush failed"});
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "flush failed");
  for (std::size_t i = 0; i < kFiles; ++i) ASSERT_LE(taken[i].load(), 1) << i;
}

#ifndef _WIN32
// A folder only its owner may change is made so whatever the umask, and a folder others may
// write is given that access; the query says who owns what and whether others may change it or
// take what it holds away.
TEST(NativeFsTest, FoldersOnlyTheirOwnerMayChange) {
  TempDir dir;
  const mode_t umask_before = ::umask(0077);
  auto made = native().create_directory_with(dir / "made", Access::OwnerChanges);
  ::umask(umask_before);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(mode_of(dir / "made"), 0755u);

  // The group is another account's (0775), or everyone's bit is set.
  ASSERT_EQ(::chown((dir / "made").c_str(), -1, test::other_account().gid), 0);
  const struct {
    mode_t mode;
    bool change, replace;
  } modes[] = {
      {0755, false, false},
      {0775, true, true},
      {0777, true, true},
      {01777, true, false},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(::chmod((dir / "made").c_str(), m.mode), 0);
    auto owned = native().ownership(dir / "made");
    ASSERT_TRUE(owned) << owned.error().text;
    EXPECT_EQ(owned->owner, Owner::CurrentUser);
    EXPECT_EQ(owned->others_may_change, m.change);
    EXPECT_EQ(owned->others_may_replace, m.replace);
  }
  ASSERT_TRUE(native().set_folder_access(dir / "made", Access::OwnerChanges));
  EXPECT_EQ(mode_of(dir / "made"), 0755u);
  ASSERT_TRUE(native().set_folder_access(dir / "made", Access::OwnerOnly));
  EXPECT_EQ(mode_of(dir / "made"), 0700u);

  // A link is never followed: what it names keeps its access.
  stdfs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  stdfs::create_directory_symlink(dir / "open", dir / "link");
  EXPECT_FALSE(native().set_folder_access(dir / "link", Access::OwnerChanges));
  EXPECT_EQ(mode_of(dir / "open"), 0777u);
  EXPECT_FALSE(native().create_directory_with(dir / "link", Access::OwnerChanges));

  // Another account's folder, and root's as an unprivileged user sees it.
  test::give_to(test::other_account(), dir / "open");
  auto other = native().ownership(dir / "open");
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->owner, Owner::Other);
  EXPECT_TRUE(other->others_may_change);
  EXPECT_TRUE(other->others_may_replace);
  const std::string root_owned = dir / "made";
  ::chmod(root_owned.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  const int seen = test::run_as(test::player_account(), [&] {
    auto owned = native().ownership(root_owned);
    if (!owned) return 1;
    if (owned->owner != Owner::Administrator) return 2;
    return owned->others_may_change ? 3 : 0;
  });
  EXPECT_EQ(seen, ::geteuid() == 0 ? 0 : -1);
  // A folder of the player's that only the player's own group may write (umask 002).
  const std::string own_group = dir / "own-group";
  stdfs::create_directories(own_group);
  test::give_to(test::player_account(), own_group);
  ::chmod(own_group.c_str(), 0775);
  const int own = test::run_as(test::player_account(), [&] {
    auto owned = native().ownership(own_group);
    if (!owned || owned->owner != Owner::CurrentUser) return 1;
    return owned->others_may_change || owned->others_may_replace ? 2 : 0;
  });
  EXPECT_EQ(own, ::geteuid() == 0 ? 0 : -1);
  EXPECT_TRUE(native().ownership(dir / "none").error().not_found);
}
#else
// The access list of a folder, read back through the security API: whether it is protected from
// what the folder above passes down, and each entry's account, rights and inheritance.
struct AccessEntry {
  std::vector<BYTE> sid;
  DWORD rights = 0;
  BYTE flags = 0;
};
struct FolderAccess {
  bool protected_list = false;
  std::vector<AccessEntry> entries;
};

// The list of a security descriptor.
FolderAccess access_in(PSECURITY_DESCRIPTOR descriptor) {
  FolderAccess out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  out.protected_list = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    out.entries.push_back({std::vector<BYTE>(bytes, bytes + GetLengthSid(sid)), allowed->Mask,
                           allowed->Header.AceFlags});
  }
  return out;
}

// The list of a folder as the system reads it back.
FolderAccess access_of(const std::string& path) {
  auto wide = win32_path(path);
  EXPECT_TRUE(wide);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (descriptor == nullptr) return {};
  FolderAccess out = access_in(descriptor);
  LocalFree(descriptor);
  return out;
}

std::vector<BYTE> sid_of(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

std::vector<BYTE> user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &size));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// What a folder that only its owner may change is made with: a protected list in which the
// user, SYSTEM and Administrators alone may change it and Users read and run, each passed on to
// what is made inside. Where the system keeps the list it reads back exactly so; wine derives a
// list from the folder's POSIX mode, and there it shows no one else with a right to change it.
// A folder open to everyone is seen so, and is closed when given that access.
TEST(NativeFsTest, FoldersOnlyTheirOwnerMayChange) {
  const std::vector<BYTE> full[] = {user_sid(), sid_of(WinLocalSystemSid),
                                    sid_of(WinBuiltinAdministratorsSid)};
  const std::vector<BYTE> users = sid_of(WinBuiltinUsersSid);
  constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const auto expect_handed_over = [&](const FolderAccess& access) {
    EXPECT_TRUE(access.protected_list);
    ASSERT_EQ(access.entries.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(access.entries[i].sid, full[i]) << i;
      EXPECT_EQ(access.entries[i].rights, static_cast<DWORD>(FILE_ALL_ACCESS)) << i;
      EXPECT_EQ(access.entries[i].flags, kInherited) << i;
    }
    EXPECT_EQ(access.entries[3].sid, users);
    EXPECT_EQ(access.entries[3].rights,
              static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
    EXPECT_EQ(access.entries[3].flags, kInherited);
  };
  auto handed_over = owner_changes_descriptor();
  ASSERT_TRUE(handed_over) << handed_over.error().text;
  expect_handed_over(access_in(handed_over->data()));

  TempDir dir;
  ASSERT_TRUE(native().create_directory_with(dir / "made", Access::OwnerChanges));
  ASSERT_TRUE(native().create_directory(dir / "open"));
  auto open = win32_path(dir / "open");
  ASSERT_TRUE(open);
  // No access list at all: everyone may do anything.
  ASSERT_EQ(SetNamedSecurityInfoW(open->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto before = native().ownership(dir / "open");
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_TRUE(before->others_may_change);
  EXPECT_TRUE(before->others_may_replace);
  ASSERT_TRUE(native().set_folder_access(dir / "open", Access::OwnerChanges));

  constexpr DWORD kChangeRights =
      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  for (const char* name : {"made", "open"}) {
    SCOPED_TRACE(name);
    const FolderAccess access = access_of(dir / name);
    if (access.protected_list) expect_handed_over(access);
    for (const AccessEntry& e : access.entries) {
      const bool trusted = e.sid == full[0] || e.sid == full[1] || e.sid == full[2];
      EXPECT_TRUE(trusted || (e.rights & kChangeRights) == 0) << std::hex << e.rights;
    }
    auto owned = native().ownership(dir / name);
    ASSERT_TRUE(owned) << owned.error().text;
    EXPECT_NE(owned->owner, Owner::Other);
    EXPECT_FALSE(owned->others_may_change);
    EXPECT_FALSE(owned->others_may_replace);
  }
  EXPECT_TRUE(native().ownership(dir / "none").error().not_found);
}
#endif

// Names beyond ASCII, and a tree deeper than the 260 characters of a plain Windows path.
TEST(NativeFsTest, UnicodeNamesAndLongPaths) {
  TempDir dir;
  const std::string name = "K\xC3\xB6nig \xE5\xAD\x97.txt";
  auto file = native().create_file(dir / name);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE((*file)->write(as_bytes("text")));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(native().list(dir.path())->at(0).name, name);

  std::string deep = dir.path();
  while (deep.size() < 300) {
    deep += "/a-rather-long-folder-name";
    ASSERT_TRUE(native().create_directory(deep)) << deep.size();
  }
  auto out = native().create_file(deep + "/f");
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE((*out)->write(as_bytes("deep")));
  ASSERT_TRUE((*out)->close());
  EXPECT_EQ(as_text(*native().read_file(deep + "/f", 100)), "deep");
  EXPECT_EQ(native().lookup(deep + "/f", false)->size, 4u);
  EXPECT_TRUE(native().remove_file(deep + "/f"));
  EXPECT_TRUE(native().remove_directory(deep));
}

#ifdef _WIN32
// A handle of another program's that lets others only read the file, as an on-access scanner
// opens each new file once its writer has closed it.
std::unique_ptr<OwnedHandle> hold_reading_only(const std::string& path) {
  auto p = win32_path(path);
  if (!p) return nullptr;
  auto h = std::make_unique<OwnedHandle>(
      CreateFileW(p->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h->valid()) return nullptr;
  return h;
}

// A batch's files are flushed through the handles that wrote them, as they are closed: a scanner
// that holds each one from then on, refusing every writer, keeps none from being flushed.
TEST(NativeFsTest, ABatchIsFlushedWithoutOpeningItsFilesAgain) {
  TempDir dir;
  const std::string folders[] = {dir.path()};
  constexpr std::size_t kFiles = 3;
  auto batch = native().begin_file_batch(folders, kFiles);
  ASSERT_TRUE(batch);
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<OwnedHandle>> holds;
  for (std::size_t i = 0; i < kFiles; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i)));
    auto file = native().create_file(paths.back());
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write(as_bytes("bytes")));
    ASSERT_TRUE((*batch)->close_written(**file));
    holds.push_back(hold_reading_only(paths.back()));
    ASSERT_NE(holds.back(), nullptr);
  }
  auto synced = (*batch)->sync(paths);
  EXPECT_TRUE(synced) << synced.error().text;
}

// A call on one of our files that another program holds against it waits for the holder to let
// go (for a few seconds at most) instead of failing at once; one held for good fails as held,
// not as refused (which would offer an administrator restart that cannot help).
TEST(NativeFsTest, CallsOnAHeldFileWaitForTheHolder) {
  struct Case {
    const char* name;
    FsStatus (*call)(const std::string& held, const std::string& elsewhere);
  } cases[] = {
      {"rename",
       [](const std::string& held, const std::string& elsewhere) {
         return native().rename_replace(held, elsewhere);
       }},
      {"delete",
       [](const std::string& held, const std::string&) { return native().remove_file(held); }},
      {"flush by path",
       [](const std::string& held, const std::string&) {
         const std::string paths[] = {held};
         return native().sync_files(paths);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "held", "bytes");
    auto hold = hold_reading_only(dir / "held");
    ASSERT_NE(hold, nullptr);
    // Let go once the call has begun; a call that does not wait fails before that.
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hold.reset();
    });
    auto done = c.call(dir / "held", dir / "elsewhere");
    holder.join();
    EXPECT_TRUE(done) << done.error().text;
  }
  TempDir dir;
  write_text(dir / "held", "bytes");
  auto hold = hold_reading_only(dir / "held");
  ASSERT_NE(hold, nullptr);
  auto renamed = native().rename_replace(dir / "held", dir / "elsewhere");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().sharing_violation) << renamed.error().code;
  EXPECT_FALSE(renamed.error().permission_denied) << renamed.error().code;
}

TEST(Win32ErrorTest, FlagsAndText) {
  struct Case {
    unsigned long code;
    bool permission_denied, not_found, already_exists, sharing_violation;
  };
  const Case cases[] = {
      {2, false, true, false, false},   {3, false, true, false, false},
      {5, true, false, false, false},   {32, false, false, false, true},
      {33, false, false, false, true},  {80, false, false, true, false},
      {183, false, false, true, false}, {1, false, false, false, false},
  };
  for (const Case& c : cases) {
    OsError e = os_error_from_win32(c.code);
    EXPECT_EQ(e.code, static_cast<int>(c.code));
    EXPECT_EQ(e.permission_denied, c.permission_denied) << c.code;
    EXPECT_EQ(e.not_found, c.not_found) << c.code;
    EXPECT_EQ(e.already_exists, c.already_exists) << c.code;
    EXPECT_EQ(e.sharing_violation, c.sharing_violation) << c.code;
    EXPECT_FALSE(e.text.empty()) << c.code;
    EXPECT_NE(e.text.back(), '\n') << c.code;
  }
  EXPECT_FALSE(win32_path("a\xff"));
  EXPECT_EQ(*win32_path("C:/a/b"), L"C:\\a\\b");
}
#endif

// A root is stored as the folders on the way spell themselves; what does not exist yet stays as
// given. On POSIX a name is its bytes, so the path itself.
TEST(NativeFsTest, StoredSpellingIsTheFoldersOwnAsFarAsTheyExist) {
  TempDir dir;
  stdfs::create_directories(stdfs::path(dir / "Games") / "Kestrune Oyun");
#ifdef _WIN32
  const std::string base = system_spelling(dir.path());
  std::string other_case = base;
  for (char& c : other_case) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  other_case = system_spelling(other_case);
  const std::string own = native().stored_spelling(base);
  EXPECT_EQ(native().stored_spelling(other_case), own);
  EXPECT_EQ(native().stored_spelling(other_case + "\\GAMES\\kestrune oyun\\New"),
            own + "\\Games\\Kestrune Oyun\\New");
  EXPECT_EQ(native().stored_spelling(other_case + "\\GAMES\\Missing\\kestrune oyun"),
            own + "\\Games\\Missing\\kestrune oyun");
  EXPECT_EQ(native().stored_spelling("relative\\GAMES"), "relative\\GAMES");
#else
  const std::string path = dir / "GAMES/kestrune oyun";
  EXPECT_EQ(native().stored_spelling(path), path);
#endif
}

// What the volume the tests run on says of itself: links work there, and no format limit.
TEST(NativeFsTest, TheVolumeOfATemporaryFolderHasLinks) {
  TempDir dir;
  auto traits = native().volume_traits(dir.path());
  ASSERT_TRUE(traits) << traits.error().text;
  std::printf("[ volume ] %s: links %d\n", traits->file_system.c_str(), traits->hard_links);
  EXPECT_EQ(traits->largest_file, std::numeric_limits<std::uint64_t>::max());
#ifndef _WIN32
  EXPECT_TRUE(traits->hard_links);
#endif
}

#ifdef _WIN32
// Every form in which Windows says the disk or the quota is full, through a handle, by a path
// or as the kernel's own status, reads as a full disk, and nothing else does.
TEST(NativeFsTest, WindowsDiskFullErrorsReadAsAFullDisk) {
  constexpr unsigned long kErrorDiskQuotaExceeded = 1295;  // not named by mingw's headers
  const unsigned long full_codes[] = {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL,
                                      kErrorDiskQuotaExceeded};
  for (unsigned long full : full_codes) EXPECT_TRUE(os_error_from_win32(full).disk_full) << full;
  for (unsigned long other : {ERROR_ACCESS_DENIED, ERROR_WRITE_FAULT, ERROR_SHARING_VIOLATION})
    EXPECT_FALSE(os_error_from_win32(other).disk_full) << other;
  constexpr long kStatusDiskFull = static_cast<long>(0xC000007FL);
  constexpr long kStatusDiskQuotaExceeded = static_cast<long>(0xC0000044L);
  constexpr long kStatusAccessDenied = static_cast<long>(0xC0000022L);
  EXPECT_TRUE(nt_fail(kStatusDiskFull).error().disk_full);
  EXPECT_TRUE(nt_fail(kStatusDiskQuotaExceeded).error().disk_full);
  EXPECT_FALSE(nt_fail(kStatusAccessDenied).error().disk_full);
  EXPECT_TRUE(nt_fail(kStatusAccessDenied).error().permission_denied);
}
#endif

}  // namespace
}  // namespace kvn
