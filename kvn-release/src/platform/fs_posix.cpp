// The POSIX file system. Windows meanings in POSIX terms: a reparse point is a symbolic link,
// "read-only" means no write bits, a share-mode-0 open is an exclusive flock.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "platform/fs.h"
#include "platform/parallel_flush.h"

namespace kvn {
namespace {

std::unexpected<OsError> os_fail(int err = errno) {
  return std::unexpected(OsError::from_errno(err));
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::ReparsePoint;
  return FileKind::Other;
}

// The kind of a listed entry of the folder open as `fd`, as the listing says it (links not
// followed), looked up only where the file system does not say.
FileKind kind_of_entry(int fd, const dirent& e) {
  switch (e.d_type) {
    case DT_REG:
      return FileKind::File;
    case DT_DIR:
      return FileKind::Directory;
    case DT_LNK:
      return FileKind::ReparsePoint;
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return kind_of(st.st_mode);
      return FileKind::Other;
    }
    default:
      return FileKind::Other;
  }
}

FileInfo info_of(const struct stat& st) {
  return FileInfo{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  (st.st_mode & 0222) == 0, static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Calls `f(fd, entry)` for every entry of the folder open as `fd` but "." and "..". Takes `fd`
// over: it is closed when the walk ends, whatever the outcome.
template <class F>
FsStatus for_each_entry(int fd, F f) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      if (auto s = f(fd, *e); !s) {
        ::closedir(d);
        return s;
      }
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return os_fail(err);
  return {};
}

// The same for the folder at `dir`, which must not be a link.
template <class F>
FsStatus for_each_entry(const std::string& dir, F f) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail();
  return for_each_entry(fd, f);
}

// The entries of the folder open as `fd`, with their kinds; takes `fd` over.
FsResult<std::vector<DirEntry>> entries_of(int fd) {
  std::vector<DirEntry> out;
  auto listed = for_each_entry(fd, [&](int dir, const dirent& e) -> FsStatus {
    out.push_back({std::string(e.d_name), kind_of_entry(dir, e)});
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

#ifdef __linux__
// The names of `paths` by the folder they lie directly in.
std::map<std::string, std::vector<std::string_view>> names_by_folder(
    std::span<const std::string> paths) {
  std::map<std::string, std::vector<std::string_view>> folders;
  for (const std::string& p : paths) folders[parent_of(p)].push_back(name_of(p));
  return folders;
}

// Whether every folder in `dirs` is a real folder on one and the same file system.
bool on_one_file_system(std::span<const std::string> dirs) {
  std::optional<dev_t> device;
  for (const std::string& d : dirs) {
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (device && *device != st.st_dev) return false;
    device = st.st_dev;
  }
  return true;
}
#endif

// Retries a call interrupted by a signal.
template <class F>
auto no_eintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

#ifdef __linux__
// Whether a flush of the whole file system makes its files as durable as a flush of each: the
// local file systems whose syncfs writes every dirty file and flushes the disk's cache. Others
// (a FUSE or network one) may leave the flush of each file to that file's own fsync.
bool whole_flush_covers_files(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share the number (and the ext4 driver mounts them)
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether a rename on this file system leaves the moved entry's content to the entry's own
// write-back: FAT and exFAT give the new name an entry of no size and no data first and fill it
// in only when the moved file or folder itself is written out, so that a flush of the folder
// alone makes an empty file durable under the new name (a power cut then left the installation
// marker empty, and the next run refused the root as someone else's folder).
bool is_fat_family(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:  // vfat and msdos
    case EXFAT_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}
bool rename_leaves_entry_to_writeback(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && is_fat_family(fs);
}
// Whether a file's own flush leaves part of what it needs unwritten: on FAT and exFAT a block of
// the allocation table that other files changed too is written with one of those files only,
// so that after a power cut the flushed file's entry named clusters the table had never
// allocated (the check then truncates it to nothing). There the whole volume is flushed.
bool file_flush_needs_volume_flush(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && is_fat_family(fs);
}

// The first Linux release (5.8) whose syncfs reports the write-back errors of the file system's
// files, those since the descriptor it is given was opened. Before it syncfs said only whether
// the write-back could be started, and a file whose bytes the disk refused passed as flushed.
constexpr int kSyncfsErrorsMajor = 5;
constexpr int kSyncfsErrorsMinor = 8;

// Whether the running kernel's syncfs reports write-back errors, by its release ("6.1.0-18-amd64"
// and the like begin with major.minor). Asked for each batch, not once: the call is cheap, and
// the tests answer it in turn as an old and a new kernel.
bool syncfs_reports_errors() {
  struct utsname system;
  if (::uname(&system) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(system.release, "%d.%d", &major, &minor) != 2) return false;
  return major > kSyncfsErrorsMajor || (major == kSyncfsErrorsMajor && minor >= kSyncfsErrorsMinor);
}

// Whether a flush of the file system that `fd` lies on makes files as durable as a flush of each
// and says when one of them could not be written.
bool whole_flush_reports_files(int fd) {
  return whole_flush_covers_files(fd) && syncfs_reports_errors();
}

// Checks that each name is a regular file in its folder: a flush of the whole volume must not
// swallow a file that is not there. Keeps the first folder open in `first` when asked to, for the
// flush; nothing is kept when it fails.
FsStatus check_files_there(const std::map<std::string, std::vector<std::string_view>>& by_folder,
                           int* first) {
  if (first != nullptr) *first = -1;
  for (const auto& [folder, names] : by_folder) {
    int fd = no_eintr(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      int err = errno;
      if (first != nullptr && *first >= 0) ::close(std::exchange(*first, -1));
      return os_fail(err);
    }
    int err = 0;
    for (std::string_view name : names) {
      struct stat st;
      if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        break;
      }
      if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        break;
      }
    }
    if (first != nullptr && *first < 0 && err == 0) {
      *first = fd;
    } else {
      ::close(fd);
    }
    if (err != 0) {
      if (first != nullptr && *first >= 0) ::close(std::exchange(*first, -1));
      return os_fail(err);
    }
  }
  return {};
}

// One flush of the whole file system `fd` lies on: every dirty file written and the disk's cache
// flushed once, and the write-back errors since `fd` was opened reported.
FsStatus sync_whole(int fd) {
  if (no_eintr([&] { return ::syncfs(fd); }) != 0) return os_fail();
  return {};
}

// Writes every dirty file of the file system the folders lie on and flushes the disk's cache
// once, after checking that each name is a file in its folder. It reports the write-back errors
// nobody has seen yet, those of the files just written among them, but not one that another
// program's flush has seen since they were written: a batch that must not miss those begins with
// the handle open (begin_file_batch). Nothing when that file system cannot be flushed whole that
// way: the caller flushes each then. The folders must lie on one file system.
std::optional<FsStatus> sync_file_system_of(
    const std::map<std::string, std::vector<std::string_view>>& names_by_folder) {
  if (names_by_folder.empty()) return std::nullopt;
  {
    int fd = no_eintr([&] {
      return ::open(names_by_folder.begin()->first.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) return os_fail();
    const bool whole = whole_flush_reports_files(fd);
    ::close(fd);
    if (!whole) return std::nullopt;
  }
  int flushed_by = -1;
  if (auto there = check_files_there(names_by_folder, &flushed_by); !there) return there;
  FsStatus synced = sync_whole(flushed_by);
  ::close(flushed_by);
  return synced;
}

#endif

// What an open of something that is no regular file gives.
std::unexpected<OsError> not_a_regular_file() {
  return std::unexpected(unsafe_entry_error(EINVAL, "not a regular file"));
}

// An open file and what fstat said of it once it was open.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
};

// Opens `path` without waiting on what stands there, and keeps it only when it is a regular
// file: an open of a FIFO for reading waits for a writer (for writing, for a reader), for ever
// when none comes; a FIFO without a reader, a socket or a device without its driver says ENXIO
// at once instead, and a folder opened for writing EISDIR. The type is checked on the open handle,
// so nothing put in the file's place after a look at its path is read. A regular file ignores
// O_NONBLOCK; it is cleared all the same, so that nothing later depends on that.
FsResult<OpenedFile> open_regular(const std::string& path, int flags, mode_t mode = 0) {
  OpenedFile out;
  out.fd = no_eintr(
      [&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); });
  if (out.fd < 0) {
    // A folder opened for writing says EISDIR, before any check of ours could.
    return errno == ENXIO || errno == EISDIR ? not_a_regular_file() : os_fail();
  }
  int err = 0;
  if (::fstat(out.fd, &out.st) != 0) {
    err = errno;
  } else if (!S_ISREG(out.st.st_mode)) {
    ::close(out.fd);
    return not_a_regular_file();
  } else if (int status = ::fcntl(out.fd, F_GETFL);
             status < 0 || ::fcntl(out.fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(out.fd);
    return os_fail(err);
  }
  return out;
}

// The flush of one file or folder through its descriptor (see file_flush_needs_volume_flush).
int flush_descriptor(int fd) {
  int r = no_eintr([&] { return ::fsync(fd); });
#ifdef __linux__
  if (r == 0 && file_flush_needs_volume_flush(fd)) r = no_eintr([&] { return ::syncfs(fd); });
#endif
  return r;
}

int fsync_path(const std::string& path) {
  // O_NONBLOCK: a FIFO put in a file's place must not hang the flush; fsync then refuses it.
  int fd = no_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return -1;
  int r = flush_descriptor(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

FsStatus write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = no_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return os_fail();
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FsStatus write(ByteView data) override { return write_all(fd_, data); }
  FsStatus sync() override {
    if (flush_descriptor(fd_) != 0) return os_fail();
    return {};
  }
  // A failure here is the disk's or the file system's refusal of the bytes (EIO, ENOSPC), which
  // a later flush might not be the one to be told of. Only a kernel without the call (ENOSYS, as
  // some sandboxes have it) leaves it to the flush.
  FsStatus start_writeout() override {
#ifdef __linux__
    if (no_eintr([&] { return ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }) != 0 &&
        errno != ENOSYS) {
      return os_fail();
    }
#endif
    return {};
  }
  FsStatus close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_fail();
    return {};
  }

 private:
  int fd_;
};

// The first failure of the two steps of a close: what came before it, else the close itself.
FsStatus first_failure(FsStatus before, FsStatus closed) {
  return before ? closed : before;
}

// A batch flushed file by file, each through the descriptor that wrote it before it is closed:
// the descriptor's own record of write-back errors starts when it is opened, before the file is
// written, and another program's flush of the file in between leaves it. A descriptor opened for
// the flush after the writer was closed would start with such a failure already taken.
class FlushedEach final : public FileBatch {
 public:
  FsStatus close_written(WritableFile& file) override {
    FsStatus synced = file.sync();
    return first_failure(std::move(synced), file.close());
  }
  bool flushes_each() const override { return true; }
  FsStatus sync(std::span<const std::string>) override { return {}; }
};

#ifdef __linux__
// A batch flushed by one flush of its file system, through a descriptor of its first folder
// opened when the batch began: syncfs reports the write-back errors since that open, so one that
// another program's flush saw meanwhile is still reported here.
class FlushedWhole final : public FileBatch {
 public:
  explicit FlushedWhole(int fd) : fd_(fd) {}
  ~FlushedWhole() override { ::close(fd_); }
  FsStatus close_written(WritableFile& file) override {
    FsStatus started = file.start_writeout();
    return first_failure(std::move(started), file.close());
  }
  bool flushes_each() const override { return false; }
  FsStatus sync(std::span<const std::string> paths) override {
    if (auto there = check_files_there(names_by_folder(paths), nullptr); !there) return there;
    return sync_whole(fd_);
  }

 private:
  int fd_;
};
#endif

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }
  FsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = no_eintr([&] {
        return ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      });
      if (n < 0) return os_fail();
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

class PosixLock final : public LockHandle {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing drops the flock
  FsStatus write_at_start(std::string_view text) override {
    ssize_t n = no_eintr([&] { return ::pwrite(fd_, text.data(), text.size(), 0); });
    if (n < 0) return os_fail();
    return {};
  }

 private:
  int fd_;
};

// The modes of folders made with an access: the umask takes nothing from them.
constexpr mode_t kOwnerOnlyFolderMode = 0700;
constexpr mode_t kOwnerChangesFolderMode = 0755;
// The buffer the account database calls fill; their own suggested size is often unknown.
constexpr std::size_t kAccountRecordSize = 16384;

// Whether the group is the owner's own: the owner's primary group, naming no other member. Where
// every user has a group of their own (Debian's default), a folder made under umask 002 may be
// written by that group, which holds no other account.
bool group_of_owner_alone(uid_t owner, gid_t group) {
  std::vector<char> buffer(kAccountRecordSize);
  passwd user{};
  passwd* found_user = nullptr;
  if (::getpwuid_r(owner, &user, buffer.data(), buffer.size(), &found_user) != 0 ||
      found_user == nullptr || user.pw_gid != group) {
    return false;
  }
  const std::string name = user.pw_name;
  std::vector<char> group_buffer(kAccountRecordSize);
  ::group entry{};
  ::group* found = nullptr;
  if (::getgrgid_r(group, &entry, group_buffer.data(), group_buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  return true;
}

// Whether accounts other than the owner may write the entry: everyone's write bit, or the
// group's when the group is more than the owner.
bool others_may_write(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) != 0 && !group_of_owner_alone(st.st_uid, st.st_gid);
}

Owner owner_of(uid_t uid) {
  if (uid == ::geteuid()) return Owner::CurrentUser;
  return uid == 0 ? Owner::Administrator : Owner::Other;
}

// A new file's mode before the umask: read and run by everyone, written by its owner (objects
// are linked into the tree as its programs, too).
constexpr mode_t kNewFileMode = 0755;

// The lock file's mode: its owner's alone, since whoever may open it may hold it.
constexpr mode_t kLockFileMode = 0600;

// A new file, never what is there already: O_EXCL fails on anything under the name, a link to
// nothing included, which it never follows.
FsResult<std::unique_ptr<WritableFile>> create_with_mode(const std::string& path, mode_t mode) {
  int fd = no_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  });
  if (fd < 0) return os_fail();
  return std::make_unique<PosixWritableFile>(fd);
}

class PosixFolder final : public OpenFolder {
 public:
  PosixFolder(std::string path, int fd) : OpenFolder(std::move(path)), fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The descriptor of a folder this file system opened (a wrapper hands on the one it was given).
int fd_of(OpenFolder& folder) {
  return static_cast<PosixFolder&>(folder).fd();
}

// One entry of a folder: not empty, not "." or "..", no separator that would walk on.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Gives the current user's own read, write and search bits to the entry `name` of `dir` (or to
// `dir` itself when `name` is empty) if the user owns it and lacks one of them: what the owner of
// a read-only folder of objects may do to empty it. False when nothing was changed.
bool open_up_for_owner(int dir, const char* name) {
  struct stat st;
  const bool self = name[0] == '\0';
  if ((self ? ::fstat(dir, &st) : ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)) != 0) {
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU) {
    return false;
  }
  const mode_t mode = (st.st_mode | S_IRWXU) & 07777;
  // Never through a link: one put in the folder's place since the look keeps its target's mode.
  return (self ? ::fchmod(dir, mode) : ::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW)) == 0;
}

class PosixFileSystem final : public FileSystem {
 public:
  FsResult<VolumeTraits> volume_traits(const std::string& path) override {
#ifdef __linux__
    struct statfs fs;
    if (no_eintr([&] { return ::statfs(path.c_str(), &fs); }) != 0) {
      return std::unexpected(OsError::from_errno(errno));
    }
    // A USB drive or card as Linux mounts it; the names are the ones the Windows form gives.
    switch (static_cast<unsigned long>(fs.f_type)) {
      case MSDOS_SUPER_MAGIC:
        return traits_of_volume("FAT", false);
      case EXFAT_SUPER_MAGIC:
        return traits_of_volume("exFAT", false);
      default:
        return VolumeTraits{};
    }
#else
    return FileSystem::volume_traits(path);
#endif
  }

  FsResult<FileInfo> lookup(const std::string& path, bool follow_links) override {
    struct stat st;
    int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
      return os_fail();
    }
    return info_of(st);
  }

  FsResult<std::vector<DirEntry>> list(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_fail();
    return entries_of(fd);
  }

  FsResult<std::vector<DirEntryInfo>> list_with_info(const std::string& dir) override {
    std::vector<DirEntryInfo> out;
    auto listed = for_each_entry(dir, [&](int fd, const dirent& e) -> FsStatus {
      struct stat st;
      FileInfo info;  // gone since the listing: Missing
      if (::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        info = info_of(st);
      } else if (errno != ENOENT) {
        return os_fail();
      }
      out.push_back({std::string(e.d_name), info});
      return {};
    });
    if (!listed) return std::unexpected(listed.error());
    return out;
  }

  FsStatus create_directory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return os_fail();
    return {};
  }
  FsStatus create_directory_with(const std::string& path, Access access) override {
    if (access == Access::Default) return create_directory(path);
    const mode_t mode =
        access == Access::OwnerOnly ? kOwnerOnlyFolderMode : kOwnerChangesFolderMode;
    if (::mkdir(path.c_str(), mode) != 0) return os_fail();
    // The umask may have taken bits away: put them back on the folder just made, never on a
    // link that replaced it meanwhile.
    return set_folder_access(path, access);
  }
  FsStatus set_folder_access(const std::string& path, Access access) override {
    if (access == Access::Default) return os_fail(EINVAL);
    const mode_t mode =
        access == Access::OwnerOnly ? kOwnerOnlyFolderMode : kOwnerChangesFolderMode;
    int fd = no_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return os_fail();
    int r = ::fchmod(fd, mode);
    int err = errno;
    ::close(fd);
    if (r != 0) return os_fail(err);
    return {};
  }
  FsResult<Ownership> ownership(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_fail();
    Ownership out;
    out.owner = owner_of(st.st_uid);
    // A link's own mode means nothing; what counts for it is the folder it lies in.
    const bool writable = !S_ISLNK(st.st_mode) && others_may_write(st);
    out.others_may_change = out.owner == Owner::Other || writable;
    out.others_may_replace =
        out.owner == Owner::Other || (writable && S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX));
    return out;
  }
  FsStatus remove_directory(const std::string& path) override {
    struct stat st;
    // A link to a folder is removed as the link itself, never as the folder it names.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return remove_file(path);
    if (::rmdir(path.c_str()) != 0) return os_fail();
    return {};
  }
  FsStatus remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_fail();
    return {};
  }

  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) override {
    return create_with_mode(path, kNewFileMode);
  }
  // The mode of a create applies to later opens, not to the handle it returns: the handle writes,
  // and sync_files opens the file for reading. FAT and exFAT ignore the mode a file is created
  // with (every new file there is writable) and take a change of mode afterwards as their
  // read-only attribute, so what the file shows once made decides: its write bits are cleared
  // where they stand, and a file that keeps them is left for the caller to make read-only later.
  FsResult<CreatedFile> create_file_read_only(const std::string& path) override {
    constexpr mode_t kReadOnlyMode = kNewFileMode & ~mode_t{0222};
    int fd = no_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kReadOnlyMode);
    });
    if (fd < 0) return os_fail();
    auto file = std::make_unique<PosixWritableFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_fail();
    if ((st.st_mode & 0222) != 0) {
      if (::fchmod(fd, kReadOnlyMode) != 0 || ::fstat(fd, &st) != 0) return os_fail();
    }
    return CreatedFile{std::move(file), (st.st_mode & 0222) == 0};
  }
  FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<PosixReadableFile>(opened->fd);
  }
  FsResult<Bytes> read_file(const std::string& path, std::uint64_t limit) override {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    PosixReadableFile file(opened->fd);
    const struct stat& st = opened->st;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return os_fail(EFBIG);
    Bytes out(static_cast<std::size_t>(st.st_size));
    auto n = file.read_at(0, out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }

  FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                          Access access) override {
    const mode_t mode = access == Access::OwnerOnly ? 0600 : 0666;
    int fd = no_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    });
    if (fd < 0) return os_fail();
    auto file = std::make_unique<PosixWritableFile>(fd);
    // The umask may take bits away, never add them: this only confirms the owner's own.
    if (access == Access::OwnerOnly && ::fchmod(fd, mode) != 0) {
      int err = errno;
      file.reset();
      ::unlink(path.c_str());
      return os_fail(err);
    }
    return file;
  }
  FsStatus create_private_directory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) != 0) return os_fail();
    if (::chmod(path.c_str(), 0700) != 0) return os_fail();
    return {};
  }
  FsResult<std::unique_ptr<ReadableFile>> open_private(const std::string& path) override {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
    int fd = no_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return errno == ELOOP ? os_fail(EACCES) : os_fail();
    auto file = std::make_unique<PosixReadableFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_fail();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return os_fail(EACCES);
    }
    return file;
  }

  FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) override {
    auto opened = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, kLockFileMode);
    if (!opened) {
      // A link in the lock's place is refused for what it is, as anything else but a file.
      if (opened.error().code == ELOOP) return not_a_regular_file();
      return std::unexpected(opened.error());
    }
    const int fd = opened->fd;
    const struct stat& st = opened->st;
    // Another account's file: what it may do with it is its own business, so nothing is done
    // to it and nothing is held through it.
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return std::unexpected(unsafe_entry_error(EPERM, "the lock file is another user's"));
    }
    // Older versions made it readable by everyone, and the umask may have taken the owner's
    // own bits from a new one.
    if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(fd, kLockFileMode) != 0) {
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    if (no_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    return std::make_unique<PosixLock>(fd);
  }

  FsResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    std::string at = path;
    // A trailing separator would make the system follow a link in the last place.
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    int fd = no_eintr([&] { return ::open(at.c_str(), kFolderOpen); });
    if (fd < 0) return os_fail();
    return std::make_unique<PosixFolder>(path, fd);
  }
  FsResult<std::unique_ptr<OpenFolder>> open_folder_beneath(OpenFolder& parent,
                                                            const std::string& name) override {
    if (!plain_name(name)) return os_fail(EINVAL);
    const int dir = fd_of(parent);
    int fd = no_eintr([&] { return ::openat(dir, name.c_str(), kFolderOpen); });
    if (fd < 0) {
      const int err = errno;
      if (err != EACCES || !open_up_for_owner(dir, name.c_str())) return os_fail(err);
      fd = no_eintr([&] { return ::openat(dir, name.c_str(), kFolderOpen); });
      if (fd < 0) return os_fail();
    }
    return std::make_unique<PosixFolder>(path_join(parent.path(), name), fd);
  }
  FsResult<std::vector<DirEntry>> list_beneath(OpenFolder& folder) override {
    // A description of its own: a listing moves the offset it reads at.
    int fd = no_eintr([&] { return ::openat(fd_of(folder), ".", kFolderOpen); });
    if (fd < 0) return os_fail();
    return entries_of(fd);
  }
  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override {
    if (!plain_name(name)) return os_fail(EINVAL);
    const int dir = fd_of(parent);
    const int flags = folder ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir, name.c_str(), flags) == 0) return {};
    const int err = errno;
    if ((err == EACCES || err == EPERM) && open_up_for_owner(dir, "")) {
      if (::unlinkat(dir, name.c_str(), flags) == 0) return {};
      return os_fail();
    }
    return os_fail(err);
  }
  FsResult<Bytes> read_file_beneath(OpenFolder& parent, const std::string& name,
                                    std::uint64_t limit) override {
    if (!plain_name(name)) return os_fail(EINVAL);
    // O_NONBLOCK: a FIFO in the file's place must not hang the open.
    int fd = no_eintr([&] {
      return ::openat(fd_of(parent), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) return errno == ENXIO ? not_a_regular_file() : os_fail();
    PosixReadableFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_fail();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    if (static_cast<std::uint64_t>(st.st_size) > limit) return os_fail(EFBIG);
    Bytes out(static_cast<std::size_t>(st.st_size));
    auto n = file.read_at(0, out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }
  FsResult<bool> is_held_folder(OpenFolder& folder, const std::string& path) override {
    struct stat held;
    if (::fstat(fd_of(folder), &held) != 0) return os_fail();
    std::string at = path;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    struct stat now;
    if (::lstat(at.c_str(), &now) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return os_fail();
    }
    return S_ISDIR(now.st_mode) && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
  }

  // What makes a rename carry its entry's content where the folder's flush alone does not (see
  // rename_leaves_entry_to_writeback): a flush of what was moved, under its new name. The
  // caller's flush of the folder then makes the name durable as it does elsewhere.
  static FsStatus write_out_renamed(const std::string& to) {
#ifdef __linux__
    if (!rename_leaves_entry_to_writeback(to)) return {};
    // O_NONBLOCK: whatever the name now holds, the open must not wait on it.
    int fd = no_eintr(
        [&] { return ::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return os_fail();
    int r = flush_descriptor(fd);
    int err = errno;
    ::close(fd);
    if (r != 0) return os_fail(err);
#else
    (void)to;
#endif
    return {};
  }
  FsStatus rename_replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_fail();
    return write_out_renamed(to);
  }
#ifdef __linux__
  FsStatus rename_no_replace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return write_out_renamed(to);
    }
    // A file system that cannot refuse in the rename itself (EINVAL) is asked first.
    if (errno == EINVAL) return FileSystem::rename_no_replace(from, to);
    return os_fail();
  }
#endif
  FsStatus hard_link(const std::string& existing, const std::string& link) override {
    if (::link(existing.c_str(), link.c_str()) != 0) return os_fail();
    return {};
  }
  FsStatus copy_file(const std::string& from, const std::string& to) override {
    auto in = open_regular(from, O_RDONLY);
    if (!in) return std::unexpected(in.error());
    PosixReadableFile source(in->fd);
    int out = no_eintr([&] {
      return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
    });
    if (out < 0) return os_fail();
    PosixWritableFile target(out);
    Bytes buffer(1 << 20);
    for (std::uint64_t at = 0;;) {
      auto n = source.read_at(at, buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto w = target.write(ByteView(buffer.data(), *n)); !w) return w;
      at += *n;
    }
    return target.close();
  }
  FsStatus set_read_only(const std::string& path, bool read_only) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_fail();
    mode_t mode = read_only ? (st.st_mode & ~mode_t{0222}) : (st.st_mode | S_IWUSR);
    if (::chmod(path.c_str(), mode & 07777) != 0) return os_fail();
    return {};
  }
  FsStatus sync_directory(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail();
    int r = flush_descriptor(fd);
    int err = errno;
    ::close(fd);
    if (r != 0) return os_fail(err);
    return {};
  }
  // Folders whose entries all lie on one file system are flushed by one flush of it, like
  // files (below).
  FsStatus sync_directories(std::span<const std::string> dirs) override {
#ifdef __linux__
    if (dirs.size() >= kWholeVolumeFlushMin && on_one_file_system(dirs)) {
      if (auto synced = sync_file_system_of({{ dirs.front(), {} }})) return *synced;
    }
#endif
    return flush_in_parallel(dirs.size(), [&](std::size_t i) { return sync_directory(dirs[i]); });
  }
  // A few files are flushed each on its own, from parallel workers: a flush of the whole file
  // system would also write every other dirty file on it, above all the chunk files of the
  // download that are removed unread by the disk once their batch is built. Many files of
  // folders on one file system are made durable by one flush of it instead, where there is one:
  // a flush per file costs a flush of the disk's cache per file.
  FsStatus sync_files(std::span<const std::string> paths) override {
#ifdef __linux__
    if (paths.size() >= kWholeVolumeFlushMin) {
      const auto by_folder = names_by_folder(paths);
      std::vector<std::string> folders;
      folders.reserve(by_folder.size());
      for (const auto& entry : by_folder) folders.push_back(entry.first);
      if (on_one_file_system(folders)) {
        if (auto synced = sync_file_system_of(by_folder)) return *synced;
      }
    }
#endif
    return flush_in_parallel(paths.size(), [&](std::size_t i) -> FsStatus {
      if (fsync_path(paths[i]) != 0) return os_fail();
      return {};
    });
  }
  // Many files in folders of one file system whose flush reports write-back errors are flushed
  // by one flush of it, for the reasons of sync_files; others file by file, each through its
  // writer (a kernel before 5.8 included, whose syncfs would let a lost file pass).
  FsResult<std::unique_ptr<FileBatch>> begin_file_batch(std::span<const std::string> folders,
                                                        std::size_t count) override {
#ifdef __linux__
    if (count >= kWholeVolumeFlushMin && !folders.empty() && on_one_file_system(folders)) {
      int fd = no_eintr([&] { return ::open(folders.front().c_str(), kFolderOpen); });
      if (fd >= 0 && whole_flush_reports_files(fd)) return std::make_unique<FlushedWhole>(fd);
      if (fd >= 0) ::close(fd);
    }
#else
    (void)folders;
    (void)count;
#endif
    return std::make_unique<FlushedEach>();
  }
};

}  // namespace

FileSystem& FileSystem::native() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace kvn
