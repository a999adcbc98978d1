// The file-system interface of the install engine. Every file-system call the engine makes
// goes through it, so that the same engine code runs on POSIX and Win32 and tests can inject
// faults (a file system that stops at its Nth change stands in for a crash at that point).
//
// Paths are UTF-8 text; '/' separates components on every system. Nothing here follows a
// symbolic link or junction unless it says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to out.size() bytes at `offset`; returns how many were read (0 at the end).
  virtual FsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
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

  virtual FsStatus create_directory(const std::string& path) = 0;  // one level
  virtual FsStatus remove_directory(const std::string& path) = 0;  // empty, or a link to one
  virtual FsStatus remove_file(const std::string& path) = 0;       // a file or a link

  // Creates the file, or truncates an existing one, for writing (other openers allowed).
  virtual FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) = 0;
  // As create_file for a new file, but it is read-only from the moment it exists where the system
  // lets the handle write it all the same and a flush of it by path still works (POSIX: created
  // without write bits), which saves making each file read-only later; `read_only` says whether
  // it is. Where not (Windows: a flush needs a handle that writes, which a read-only file
  // refuses), the caller makes it read-only once it is flushed. This default is create_file, so
  // that a file system that changes create_file has its files made read-only later.
  virtual FsResult<CreatedFile> create_file_read_only(const std::string& path);
  virtual FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& path) = 0;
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
  // opener; a holder elsewhere gives an error with sharing_violation.
  virtual FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) = 0;

  // One attempt of a rename that replaces an existing destination file.
  virtual FsStatus rename_replace(const std::string& from, const std::string& to) = 0;
  // One attempt of a rename that fails with already_exists when `to` exists, leaving both: where
  // the destination is nearly always free, this saves the look-up before each rename. This
  // default looks `to` up first; the native file systems ask the system to refuse in the
  // rename itself.
  virtual FsStatus rename_no_replace(const std::string& from, const std::string& to);
  virtual FsStatus hard_link(const std::string& existing, const std::string& link) = 0;
  // Copies a file's content to a new file `to` (which must not exist).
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
  FsStatus create_directory(const std::string& path) override {
    return target_.create_directory(path);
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
  void pause(std::chrono::milliseconds duration) override { target_.pause(duration); }

 private:
  FileSystem& target_;
};

// `a` + "/" + `b` (no separator added when `a` is empty or already ends with one).
std::string path_join(std::string_view a, std::string_view b);
// The folder part and the last component of a path.
std::string parent_of(std::string_view path);
std::string_view name_of(std::string_view path);

}  // namespace kvn
