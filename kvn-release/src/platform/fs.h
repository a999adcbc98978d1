// The file-system interface of the install engine. Every file-system call the engine makes
// goes through it, so that the same engine code runs on POSIX and Win32 and tests can inject
// faults (a file system that stops at its Nth change stands in for a crash at that point).
//
// Paths are UTF-8 text; '/' separates components on every system. Nothing here follows a
// symbolic link or junction unless it says so.
//
// The folders may be reachable by other accounts of the same machine. Nothing here creates a
// file by opening whatever is already under its name, and nothing reads or locks a file before
// it has checked on the open handle that it is a regular one: a FIFO never makes a call wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"

namespace kvn {

template <class T>
using FsResult = std::expected<T, OsError>;
using FsStatus = std::expected<void, OsError>;

enum class FileKind { Missing, File, Directory, ReparsePoint, Other };

// Who may open what a call creates.
enum class Access {
  Default,    // what the system gives a new entry there (the umask, the folder's inherited ACL)
  OwnerOnly,  // the current user alone, from the moment it exists (mode 0600/0700 whatever the
              // umask; on Windows an ACL of the user alone, not inherited)
  // Everyone may read it and run what it holds, only the current user may change it (and on
  // Windows SYSTEM and Administrators): a folder of mode 0755 whatever the umask; on Windows an
  // ACL that does not inherit from the folder above, giving the user, SYSTEM and Administrators
  // full control and Users read and execute, passed on to what is made inside. What an
  // installation that another account of the machine must not change is made with.
  OwnerChanges,
};

// Who owns an entry, as seen by the current user.
enum class Owner {
  CurrentUser,
  // The system's own accounts: root on POSIX; SYSTEM, Administrators or TrustedInstaller on
  // Windows (where what an elevated program makes belongs to Administrators).
  Administrator,
  Other,
};

// Who owns an entry and whether other accounts may change it. "Others" are every account but
// the current user and the administrators above.
struct Ownership {
  Owner owner = Owner::Other;
  // Others may change the entry: write to a file, add to, rename or remove from a folder, or
  // change its access (POSIX: everyone's write bit, or the group's unless the group is the
  // owner's own with no other member; Windows: a write, append, delete-child, delete,
  // change-access or change-owner right given to others).
  bool others_may_change = false;
  // Others may take away or replace what a folder holds, or the folder itself, not only add to
  // it: POSIX, writable by others without the sticky bit; Windows, a delete-child, delete,
  // change-access or change-owner right given to others. A folder above an installation that
  // others may change this way lets them swap the installation for one of their own.
  bool others_may_replace = false;
};

struct FileInfo {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;
  bool read_only = false;
  // Last write, seconds since 1970-01-01 UTC; what the sweep ages old chunk files by.
  std::int64_t modified = 0;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Other;  // as the listing reports it, links not followed
};

// An entry of a folder listing with what a lookup of it (links not followed) would say.
struct DirEntryInfo {
  std::string name;
  FileInfo info;
};

// What the volume that holds a path can do, where the engine's placement depends on it.
struct VolumeTraits {
  std::string file_system;  // its name as the system gives it ("NTFS", "FAT32", "ext4"...)
  // A file can have a second name there; without, every file of a tree is placed as a copy.
  bool hard_links = true;
  // The largest file it can hold, in bytes: no limit but the system's own unless the format
  // sets one (FAT keeps a file's size in 32 bits, so 4 GiB less one byte).
  std::uint64_t largest_file = UINT64_MAX;
};

// The traits of a volume of the file system `name` ("FAT32", "exFAT", "vfat"...) on which the
// system says hard links work or not: FAT and exFAT have none whatever is said, FAT its limit.
VolumeTraits traits_of_volume(std::string_view name, bool hard_links);

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual FsStatus write(ByteView data) = 0;
  // Forces the written bytes to the disk (FlushFileBuffers, fsync).
  virtual FsStatus sync() = 0;
  // Starts writing the bytes out to the disk without waiting for them and without flushing the
  // disk's cache (sync_file_range's write-out on Linux; nothing where there is no such call).
  // Makes nothing durable: a later sync or sync_files does, and finds less left to do.
  virtual FsStatus start_writeout() { return {}; }
  virtual FsStatus close() = 0;
};

// A file created by create_file_read_only, and whether its name is read-only already.
struct CreatedFile {
  std::unique_ptr<WritableFile> file;
  bool read_only = false;
};

// The flush of one batch of new files, from before the first of them is written until they are
// all durable. Begun before the files are made: what tells of a write-back that failed is sampled
// when the handle it is read through is opened, so a handle opened once the files are written
// may find that another program's flush has taken the failure already and say nothing of it.
class FileBatch {
 public:
  virtual ~FileBatch() = default;
  // Closes `file`, one of the batch's, written whole. Where the batch's files are flushed one by
  // one, it is flushed first through the handle that wrote it: no other program's flush can then
  // take a failure meant for it, and no second open is needed, which a program holding the new
  // file (an antivirus scanner) could refuse. Elsewhere its write-out is started.
  virtual FsStatus close_written(WritableFile& file) = 0;
  // Whether close_written flushes each file (it then waits for the disk, and more closers help).
  virtual bool flushes_each() const = 0;
  // Once every file of the batch is closed: makes their data durable (not their folder entries).
  virtual FsStatus sync(std::span<const std::string> paths) = 0;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to out.size() bytes at `offset`; returns how many were read (0 at the end).
  virtual FsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// A folder held open: the calls given it act in that very folder, wherever its path leads by
// then. A parent renamed, or the folder or a parent swapped for a link, leads them nowhere else
// (POSIX: a descriptor opened O_DIRECTORY|O_NOFOLLOW; Windows: a handle of the folder itself,
// opened with backup semantics and not through a reparse point).
class OpenFolder {
 public:
  explicit OpenFolder(std::string path) : path_(std::move(path)) {}
  virtual ~OpenFolder() = default;
  // The path it was opened by: for messages, and for test file systems that keep their model of
  // the disk by path. What the calls act on is the folder held, not this path.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An open, exclusively held lock file; released when destroyed.
class LockHandle {
 public:
  virtual ~LockHandle() = default;
  virtual FsStatus write_at_start(std::string_view text) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Looks `path` up; a missing entry is kind Missing, not an error. With follow_links the
  // target of a link is described instead of the link.
  virtual FsResult<FileInfo> lookup(const std::string& path, bool follow_links) = 0;
  virtual FsResult<std::vector<DirEntry>> list(const std::string& dir) = 0;
  // The listing with each entry looked up relative to the open folder: one path walk for the
  // folder, not one per entry. This default looks every entry up by its path.
  virtual FsResult<std::vector<DirEntryInfo>> list_with_info(const std::string& dir);
  // `path` with each name of its existing part spelled as the file system stores it (Windows:
  // the letter case of the entry, the long form of an 8.3 name); the part that does not exist
  // yet, or cannot be read, is kept as given. Links are not followed. This default, for systems
  // on which a name is its bytes (POSIX), is `path` itself.
  virtual std::string stored_spelling(const std::string& path);
  // What the volume that holds the existing `path` can do. This default knows nothing of it:
  // links and no limit.
  virtual FsResult<VolumeTraits> volume_traits(const std::string& path);

  virtual FsStatus create_directory(const std::string& path) = 0;  // one level
  // One folder level that has `access` from the moment it exists (Default: create_directory).
  virtual FsStatus create_directory_with(const std::string& path, Access access) = 0;
  // Gives the existing folder `access` (OwnerOnly or OwnerChanges) as if it had been made with
  // it, replacing what it had (on Windows the whole ACL; what the folder holds and only
  // inherits gets the new inherited part). Only the owner (or an administrator) may. A link is
  // refused, never followed.
  virtual FsStatus set_folder_access(const std::string& path, Access access) = 0;
  // Who owns the entry and whether others may change it; links not followed.
  virtual FsResult<Ownership> ownership(const std::string& path) = 0;
  virtual FsStatus remove_directory(const std::string& path) = 0;  // empty, or a link to one
  virtual FsStatus remove_file(const std::string& path) = 0;       // a file or a link

  // Creates a file that must not exist yet, for writing, as the engine makes its files (on
  // POSIX runnable by everyone, since objects become the tree's programs): anything under that
  // name (a link included, which is never followed) fails with already_exists. Other openers
  // allowed.
  virtual FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) = 0;
  // As create_file, but the new file is read-only from the moment it exists where the system
  // lets the handle write it all the same and a flush of it by path still works (POSIX: created
  // without write bits), which saves making each file read-only later; `read_only` says whether
  // it is. Where not (Windows: a flush needs a handle that writes, which a read-only file
  // refuses), the caller makes it read-only once it is flushed. This default is create_file, so
  // that a file system that changes create_file has its files made read-only later.
  virtual FsResult<CreatedFile> create_file_read_only(const std::string& path);
  // Opens a regular file for reading, following a link to it; anything else there (a FIFO, a
  // device, a socket, a folder) fails at once with unsafe_entry.
  virtual FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& path) = 0;
  // The whole content of a regular file of at most `limit` bytes, opened as open_read opens it.
  virtual FsResult<Bytes> read_file(const std::string& path, std::uint64_t limit) = 0;

  // Creates a file that must not exist yet, for writing: anything under that name (a link
  // included, which is never followed) fails with already_exists. Other openers allowed.
  virtual FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                                  Access access) = 0;
  // Creates one folder level that only the current user may enter, list or change.
  virtual FsStatus create_private_directory(const std::string& path) = 0;
  // Opens for reading a file that is plainly the current user's own and nobody else's: not a
  // link, a regular file, owned by the current user, no access for anyone else (what
  // create_new_file with OwnerOnly makes). Missing gives not_found; anything else that is there
  // gives permission_denied. Never waits on what stands there (a FIFO).
  virtual FsResult<std::unique_ptr<ReadableFile>> open_private(const std::string& path) = 0;

  // Opens the lock file (created when missing, never truncated) held against every other
  // opener; a holder elsewhere gives an error with sharing_violation. Whoever may open the file
  // can hold it, so it is the current user's alone: created owner-only, an existing one made so
  // when others may open it. What is no regular file of the current user's (a link, a FIFO, a
  // file of another account) fails with unsafe_entry and is left as it is.
  virtual FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) = 0;

  // One attempt of a rename that replaces an existing destination file.
  virtual FsStatus rename_replace(const std::string& from, const std::string& to) = 0;
  // One attempt of a rename that fails with already_exists when `to` exists, leaving both: where
  // the destination is nearly always free, this saves the look-up before each rename. This
  // default looks `to` up first; the native file systems ask the system to refuse in the
  // rename itself.
  virtual FsStatus rename_no_replace(const std::string& from, const std::string& to);
  virtual FsStatus hard_link(const std::string& existing, const std::string& link) = 0;
  // Copies a regular file's content (read as open_read reads it) to a new file `to`, which must
  // not exist: anything under that name fails with already_exists.
  virtual FsStatus copy_file(const std::string& from, const std::string& to) = 0;
  virtual FsStatus set_read_only(const std::string& path, bool read_only) = 0;
  // Makes the renames and creations inside `dir` durable (fsync of the folder on POSIX, a flush
  // of the folder's handle on NTFS).
  virtual FsStatus sync_directory(const std::string& dir) = 0;
  // Makes the entries of every folder in `dirs` durable, as sync_directory does for each; many
  // folders of one file system are flushed together where the system can.
  virtual FsStatus sync_directories(std::span<const std::string> dirs) = 0;
  // Makes the data of every file in `paths` durable (not their folder entries), flushing the
  // files from parallel workers or, for many files on one file system on Linux, by one flush of
  // that file system. The files must be closed, and writable unless the system flushes a file
  // it may only read (POSIX).
  virtual FsStatus sync_files(std::span<const std::string> paths) = 0;
  // Begins the flush of a batch of `count` new files, to be made in `folders` (which exist). This
  // default starts each file's write-out as it is closed and flushes them all with sync_files,
  // so that a file system that changes sync_files sees the batch's flush; the native ones flush
  // through the handles that wrote the files, or (Linux, many files) through a handle of their
  // file system opened here.
  virtual FsResult<std::unique_ptr<FileBatch>> begin_file_batch(
      std::span<const std::string> folders, std::size_t count);

  // Calls that act beneath a held folder, each through that folder and one plain name (no
  // separator, not "." or ".."), never following a link.
  //
  // Opens the folder `path` to act beneath it. Its last part must be the folder itself: a link
  // or junction there fails (ELOOP, or Windows' "stopped at a link"), so does anything else.
  virtual FsResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) = 0;
  // The folder `name` of `parent`, as open_folder says of it; missing gives not_found.
  virtual FsResult<std::unique_ptr<OpenFolder>> open_folder_beneath(OpenFolder& parent,
                                                                    const std::string& name) = 0;
  // The entries of the held folder, links not followed.
  virtual FsResult<std::vector<DirEntry>> list_beneath(OpenFolder& folder) = 0;
  // Removes the entry `name` of `parent` as itself: an empty folder when `folder`, else a file or
  // a link (one to a folder too). A read-only file goes as unlink takes it, its other hard links
  // kept read-only; in a folder of the current user's that lets nobody write, the user's own
  // write bit is added first, as the owner may.
  virtual FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) = 0;
  // The regular file `name` of `parent`, up to `limit` bytes (a larger one fails); not a link,
  // and anything but a regular file (a FIFO, a device) fails without waiting on it.
  virtual FsResult<Bytes> read_file_beneath(OpenFolder& parent, const std::string& name,
                                            std::uint64_t limit) = 0;
  // Whether `path`, looked up now with its last part not followed, is the folder held.
  virtual FsResult<bool> is_held_folder(OpenFolder& folder, const std::string& path) = 0;

  // Removes `relative` ('/'-separated plain names) below the held `root` and everything in it,
  // walking down one open folder at a time: a folder swapped for a link while the removal runs
  // is removed as the link, and what it names is never reached. A link on the way to `relative`
  // fails the call (what lies past it is not below `root`); missing is nothing to do. Returns
  // how many entries could not be removed; with `stayed`, their paths ('/'-separated, below
  // `root`) are added to it, one for each. Built on the calls above, so that a file system
  // built on another sees every step.
  FsResult<std::uint64_t> remove_tree_beneath(OpenFolder& root, std::string_view relative,
                                              std::vector<std::string>* stayed = nullptr);

  // Waits between retries. Part of this interface so that tests can skip the waiting.
  virtual void pause(std::chrono::milliseconds duration);

  // The system's own file system.
  static FileSystem& native();
};

// A file system that hands every call to another one: the base of those that change a few calls
// (fault injection, simulated power loss) and leave the rest as they are.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  FileSystem& target() const { return target_; }

  FsResult<FileInfo> lookup(const std::string& path, bool follow_links) override {
    return target_.lookup(path, follow_links);
  }
  FsResult<std::vector<DirEntry>> list(const std::string& dir) override {
    return target_.list(dir);
  }
  FsResult<std::vector<DirEntryInfo>> list_with_info(const std::string& dir) override {
    return target_.list_with_info(dir);
  }
  std::string stored_spelling(const std::string& path) override {
    return target_.stored_spelling(path);
  }
  FsResult<VolumeTraits> volume_traits(const std::string& path) override {
    return target_.volume_traits(path);
  }
  FsStatus create_directory(const std::string& path) override {
    return target_.create_directory(path);
  }
  FsStatus create_directory_with(const std::string& path, Access access) override {
    return target_.create_directory_with(path, access);
  }
  FsStatus set_folder_access(const std::string& path, Access access) override {
    return target_.set_folder_access(path, access);
  }
  FsResult<Ownership> ownership(const std::string& path) override {
    return target_.ownership(path);
  }
  FsStatus remove_directory(const std::string& path) override {
    return target_.remove_directory(path);
  }
  FsStatus remove_file(const std::string& path) override { return target_.remove_file(path); }
  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) override {
    return target_.create_file(path);
  }
  // create_file_read_only is not forwarded: its default goes through this file system's own
  // create_file, which the file system built on this one may change.
  FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override {
    return target_.open_read(path);
  }
  FsResult<Bytes> read_file(const std::string& path, std::uint64_t limit) override {
    return target_.read_file(path, limit);
  }
  FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                          Access access) override {
    return target_.create_new_file(path, access);
  }
  FsStatus create_private_directory(const std::string& path) override {
    return target_.create_private_directory(path);
  }
  FsResult<std::unique_ptr<ReadableFile>> open_private(const std::string& path) override {
    return target_.open_private(path);
  }
  FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) override {
    return target_.open_exclusive(path);
  }
  FsStatus rename_replace(const std::string& from, const std::string& to) override {
    return target_.rename_replace(from, to);
  }
  FsStatus rename_no_replace(const std::string& from, const std::string& to) override {
    return target_.rename_no_replace(from, to);
  }
  FsStatus hard_link(const std::string& existing, const std::string& link) override {
    return target_.hard_link(existing, link);
  }
  FsStatus copy_file(const std::string& from, const std::string& to) override {
    return target_.copy_file(from, to);
  }
  FsStatus set_read_only(const std::string& path, bool read_only) override {
    return target_.set_read_only(path, read_only);
  }
  FsStatus sync_directory(const std::string& dir) override { return target_.sync_directory(dir); }
  FsStatus sync_directories(std::span<const std::string> dirs) override {
    return target_.sync_directories(dirs);
  }
  FsStatus sync_files(std::span<const std::string> paths) override {
    return target_.sync_files(paths);
  }
  // begin_file_batch is not forwarded: its default goes through this file system's own
  // sync_files, which the file system built on this one may change.
  FsResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    return target_.open_folder(path);
  }
  FsResult<std::unique_ptr<OpenFolder>> open_folder_beneath(OpenFolder& parent,
                                                            const std::string& name) override {
    return target_.open_folder_beneath(parent, name);
  }
  FsResult<std::vector<DirEntry>> list_beneath(OpenFolder& folder) override {
    return target_.list_beneath(folder);
  }
  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override {
    return target_.remove_beneath(parent, name, folder);
  }
  FsResult<Bytes> read_file_beneath(OpenFolder& parent, const std::string& name,
                                    std::uint64_t limit) override {
    return target_.read_file_beneath(parent, name, limit);
  }
  FsResult<bool> is_held_folder(OpenFolder& folder, const std::string& path) override {
    return target_.is_held_folder(folder, path);
  }
  void pause(std::chrono::milliseconds duration) override { target_.pause(duration); }

 private:
  FileSystem& target_;
};

// The error of an entry refused for what it is (OsError::unsafe_entry); `code` is the system's
// error number closest to it.
OsError unsafe_entry_error(int code, std::string text);

// `a` + "/" + `b` (no separator added when `a` is empty or already ends with one).
std::string path_join(std::string_view a, std::string_view b);
// The folder part and the last component of a path.
std::string parent_of(std::string_view path);
std::string_view name_of(std::string_view path);

}  // namespace kvn
