// How the POSIX file system learns that the disk refused a batch's bytes, against a model of the
// kernel's bookkeeping of write-back errors, since no disk here fails on demand.
//
// This program defines open, openat, close, fsync, syncfs, sync_file_range, uname and fstatfs
// itself: the platform layer linked into it calls these, which do what the C library's do, but
// fsync and syncfs answer as Linux would without flushing anything. Each file and the file system
// keep an error sequence; a descriptor samples both when it is opened (an error nobody has been
// told of yet is sampled as still to tell); fsync tells a descriptor of its file's errors since its
// sample, syncfs of the file system's (from Linux 5.8 on; an older syncfs tells none), and either
// marks what it told as seen, so that descriptors opened later hear nothing of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/parallel_flush.h"
#include "temp_dir.h"

namespace {

// One error sequence (the kernel's errseq_t): how many errors there were, and whether the last
// one has been told to anyone.
struct ErrorSequence {
  int errors = 0;
  bool seen = true;
  // What a descriptor opened now samples: an error nobody was told of is still to tell it.
  int sample() const { return seen ? errors : errors - 1; }
  // Tells the holder of `sampled` of the errors since, as fsync and syncfs do.
  bool check_and_advance(int& sampled) {
    if (sampled == errors) return false;
    sampled = errors;
    seen = true;
    return true;
  }
};

struct Opened {
  std::pair<dev_t, ino_t> file;
  int file_sample = 0;
  int volume_sample = 0;
};

// The model; off outside the tests, so that nothing else of the program is touched by it.
struct Kernel {
  std::mutex mu;
  bool on = false;
  std::string release;  // what uname says; empty: the running kernel's
  std::map<std::pair<dev_t, ino_t>, ErrorSequence> files;
  ErrorSequence volume;
  std::map<int, Opened> descriptors;
  std::map<std::pair<dev_t, ino_t>, int> writeout_refused;  // file -> errno of sync_file_range
};

Kernel& kernel() {
  static Kernel k;
  return k;
}

template <class F>
F real(const char* name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::optional<std::pair<dev_t, ino_t>> file_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

int opened(int fd) {
  Kernel& k = kernel();
  if (fd < 0) return fd;
  const int err = errno;
  std::lock_guard lock(k.mu);
  if (k.on) {
    if (auto file = file_of(fd)) {
      k.descriptors[fd] = {*file, k.files[*file].sample(), k.volume.sample()};
    }
  }
  errno = err;
  return fd;
}

// Whether syncfs reports write-back errors on the kernel the model plays.
bool syncfs_reports(const std::string& release) {
  int major = 0;
  int minor = 0;
  if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2) return true;
  return major > 5 || (major == 5 && minor >= 8);
}

int eio() {
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return opened(real<int (*)(const char*, int, ...)>("open")(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return opened(real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode));
}

int close(int fd) {
  {
    Kernel& k = kernel();
    std::lock_guard lock(k.mu);
    k.descriptors.erase(fd);
  }
  return real<int (*)(int)>("close")(fd);
}

// The model answers for the disk: nothing is flushed for real, which would only take time.
int fsync(int fd) {
  Kernel& k = kernel();
  std::lock_guard lock(k.mu);
  auto d = k.descriptors.find(fd);
  if (!k.on) return real<int (*)(int)>("fsync")(fd);
  if (d == k.descriptors.end()) return 0;
  return k.files[d->second.file].check_and_advance(d->second.file_sample) ? eio() : 0;
}

int syncfs(int fd) {
  Kernel& k = kernel();
  std::lock_guard lock(k.mu);
  auto d = k.descriptors.find(fd);
  if (!k.on) return real<int (*)(int)>("syncfs")(fd);
  if (d == k.descriptors.end() || !syncfs_reports(k.release)) return 0;
  return k.volume.check_and_advance(d->second.volume_sample) ? eio() : 0;
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  {
    Kernel& k = kernel();
    std::lock_guard lock(k.mu);
    if (auto file = file_of(fd); k.on && file) {
      if (auto refused = k.writeout_refused.find(*file); refused != k.writeout_refused.end()) {
        errno = refused->second;
        return -1;
      }
    }
  }
  return real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range")(fd, offset, bytes,
                                                                               flags);
}

int uname(struct utsname* out) {
  if (int r = real<int (*)(struct utsname*)>("uname")(out); r != 0) return r;
  Kernel& k = kernel();
  std::lock_guard lock(k.mu);
  if (k.on && !k.release.empty()) {
    std::snprintf(out->release, sizeof out->release, "%s", k.release.c_str());
  }
  return 0;
}

// Every file system is ext4 to the model, whatever the test folder lies on, so that the many
// files' batch takes the one flush of the file system where the kernel allows it.
int fstatfs(int fd, struct statfs* out) {
  if (int r = real<int (*)(int, struct statfs*)>("fstatfs")(fd, out); r != 0) return r;
  Kernel& k = kernel();
  std::lock_guard lock(k.mu);
  if (k.on) out->f_type = EXT4_SUPER_MAGIC;
  return 0;
}

}  // extern "C"

namespace kvn {
namespace {

class WritebackErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    Kernel& k = kernel();
    std::lock_guard lock(k.mu);
    k.on = true;
  }
  void TearDown() override {
    forget();
    std::lock_guard lock(kernel().mu);
    kernel().on = false;
  }

  // Forgets every error and refusal of the case before, and the folder it wrote: a new file may
  // get the number of a removed one, and must not inherit its faults.
  void next_case() {
    test::remove_all(dir_ / "lane");
    forget();
  }
  static void forget() {
    Kernel& k = kernel();
    std::lock_guard lock(k.mu);
    k.release.clear();
    k.files.clear();
    k.volume = {};
    k.descriptors.clear();
    k.writeout_refused.clear();
  }

  static void play_kernel(std::string release) {
    std::lock_guard lock(kernel().mu);
    kernel().release = std::move(release);
  }
  // The disk could not write the file's bytes back: both its sequence and its file system's
  // record an error nobody has been told of.
  static void fail_writeback(const std::string& path) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::lock_guard lock(kernel().mu);
    ErrorSequence& file = kernel().files[{st.st_dev, st.st_ino}];
    ++file.errors;
    file.seen = false;
    ++kernel().volume.errors;
    kernel().volume.seen = false;
  }
  static void refuse_writeout(const std::string& path, int err) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::lock_guard lock(kernel().mu);
    kernel().writeout_refused[{st.st_dev, st.st_ino}] = err;
  }

  // Writes `count` new files into one folder as a batch, lets `between` act once they are
  // written, and returns the first failure of closing and flushing them, or success.
  template <class Between>
  FsStatus write_batch(std::size_t count, Between between) {
    FileSystem& fs = FileSystem::native();
    const std::string folder = dir_ / "lane";
    EXPECT_TRUE(fs.create_directory(folder));
    const std::string folders[] = {folder};
    auto batch = fs.begin_file_batch(folders, count);
    if (!batch) return std::unexpected(batch.error());
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<WritableFile>> files;
    for (std::size_t i = 0; i < count; ++i) {
      paths.push_back(folder + "/file-" + std::to_string(i));
      auto file = fs.create_file(paths.back());
      if (!file) return std::unexpected(file.error());
      const std::uint8_t byte[] = {static_cast<std::uint8_t>(i)};
      if (auto w = (*file)->write(byte); !w) return w;
      files.push_back(std::move(*file));
    }
    between(paths);
    FsStatus outcome;
    for (auto& file : files) {
      if (FsStatus closed = (*batch)->close_written(*file); !closed && outcome) outcome = closed;
    }
    if (FsStatus synced = (*batch)->sync(paths); !synced && outcome) outcome = synced;
    return outcome;
  }

  test::TempDir dir_;
};

// Another program that flushes the file and its file system (a backup tool, a sync of its own)
// and so is told of the error first.
void another_program_flushes(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fsync(fd), 0);
  EXPECT_NE(::syncfs(fd), 0);
  ::close(fd);
}

// A batch's file whose bytes the disk lost is never taken as flushed: not when another program's
// flush was told first (the descriptor that hears of it is the one that wrote the file, or the
// file system's opened when the batch began), and not on a kernel before 5.8 whose syncfs tells
// nobody (the batch is flushed file by file there).
TEST_F(WritebackErrors, ALostFileFailsTheBatchFlush) {
  struct Case {
    const char* name;
    std::size_t files;
    const char* kernel;  // nullptr: the running one
    bool other_program_first;
  } cases[] = {
      {"a few files, flushed each", 3, nullptr, true},
      {"many files, flushed by one syncfs", kWholeVolumeFlushMin, nullptr, true},
      {"many files on a kernel whose syncfs tells nothing", kWholeVolumeFlushMin, "5.4.0-150",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    play_kernel(c.kernel != nullptr ? c.kernel : "");
    FsStatus outcome = write_batch(c.files, [&](const std::vector<std::string>& paths) {
      fail_writeback(paths[0]);
      if (c.other_program_first) another_program_flushes(paths[0]);
    });
    EXPECT_FALSE(outcome);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, EIO);
    }
  }
}

// Without an error the same batches flush, and a new kernel's many files take one syncfs.
TEST_F(WritebackErrors, ABatchWithoutErrorsFlushes) {
  for (std::size_t files : {std::size_t{3}, kWholeVolumeFlushMin}) {
    SCOPED_TRACE(files);
    next_case();
    EXPECT_TRUE(write_batch(files, [](const std::vector<std::string>&) {}));
  }
}

// The write-out started as a file of a batch flushed by syncfs is closed says when the disk
// refuses its bytes at once (EIO, ENOSPC); only a kernel without the call leaves it to the flush.
TEST_F(WritebackErrors, ARefusedWriteoutFailsTheFile) {
  struct Case {
    int err;
    bool fails;
  } cases[] = {{EIO, true}, {ENOSPC, true}, {ENOSYS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    next_case();
    FsStatus outcome = write_batch(
        kWholeVolumeFlushMin,
        [&](const std::vector<std::string>& paths) { refuse_writeout(paths[1], c.err); });
    EXPECT_EQ(!outcome, c.fails);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, c.err);
    }
  }
}

}  // namespace
}  // namespace kvn
