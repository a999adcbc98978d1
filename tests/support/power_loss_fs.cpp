#include "power_loss_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "writable_file_wrapper.h"

namespace kvn::test {
namespace {

namespace stdfs = std::filesystem;

// Callers return this before they reach the target, so the disk stays as it was and the run sees
// an ordinary I/O error.
std::unexpected<OsError> injected() {
  return std::unexpected(OsError::from_errno(EIO));
}

// One spelling per path, so that a folder's sync finds the entries made in it.
std::string normal(const std::string& path) {
  // Normalising keeps a trailing slash, so "/r/./a//b/" first becomes "/r/a/b/" and the loop makes
  // it "/r/a/b"; the size test spares a lone "/". The work is on the text alone, so symbolic links
  // are not resolved.
  std::string out = stdfs::path(path).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string folder_of(const std::string& path) {
  return normal(parent_of(normal(path)));
}

// Looks at the name itself without following it, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

class PowerLossFile final : public WritableFileWrapper {
 public:
  PowerLossFile(PowerLossFs& fs, std::string path, std::unique_ptr<WritableFile> inner)
      : WritableFileWrapper(std::move(path), std::move(inner)), fs_(fs) {}
  FsStatus write(ByteView data) override {
    if (!fs_.change()) return injected();
    fs_.file_written(path());
    return inner().write(data);
  }
  // What the flush made durable the model learns from the kernel's call (below), not from
  // the call's success.
  FsStatus sync() override {
    if (!fs_.change()) return injected();
    return inner().sync();
  }

 private:
  PowerLossFs& fs_;
};

// The model that hears the flushes of this process; one at a time.
std::atomic<PowerLossFs*> listening{nullptr};

enum class Flushed { One, WholeFileSystem };

// A flush the kernel has done on `fd`, told to the listening model.
void heard(int fd, Flushed what) {
  PowerLossFs* model = listening.load();
  if (model == nullptr) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (what == Flushed::WholeFileSystem) {
    model->file_system_flushed(st.st_dev);
    return;
  }
  std::array<char, 4096> name{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name.data(), name.size() - 1);
  if (n <= 0 || name[0] != '/') return;  // a removed file's name says "(deleted)": nothing kept
  const std::string path(name.data(), static_cast<std::size_t>(n));
  if (S_ISDIR(st.st_mode)) {
    model->folder_flushed(path);
  } else if (S_ISREG(st.st_mode)) {
    model->file_synced(path);
  }
}

}  // namespace

PowerLossFs::PowerLossFs(std::string scratch, FileSystem& inner, Forgetting forgetting)
    : FileSystemWrapper(inner), scratch_(normal(scratch)), forgetting_(forgetting) {
  struct stat st;
  if (::stat(scratch_.c_str(), &st) == 0) device_ = st.st_dev;
  listening.store(this);
}

PowerLossFs::~PowerLossFs() {
  PowerLossFs* self = this;
  listening.compare_exchange_strong(self, nullptr);
}

void PowerLossFs::folder_flushed(const std::string& dir) {
  if (cut()) return;  // nothing reaches the disk after the cut
  std::lock_guard lock(mu_);
  last_flush_ = dir_synced_[normal(dir)] = ++seq_;
}

void PowerLossFs::file_system_flushed(std::uint64_t device) {
  if (cut() || device != device_) return;
  std::lock_guard lock(mu_);
  whole_flush_ = last_flush_ = ++seq_;
  durable_length_.clear();
}

// The increment is atomic, so concurrent callers get different numbers. With cut_at(3), changes 1
// and 2 go through and 3 and later fail; failing ones are counted too.
bool PowerLossFs::change() {
  std::uint64_t n = ++changes_;
  std::uint64_t at = cut_at_;
  return at == 0 || n < at;
}

void PowerLossFs::file_written(const std::string& path) {
  std::lock_guard lock(mu_);
  durable_length_.try_emplace(normal(path), 0);
}

void PowerLossFs::file_synced(const std::string& path) {
  if (cut()) return;
  std::lock_guard lock(mu_);
  durable_length_.erase(normal(path));
  last_flush_ = ++seq_;
}

// Must run while the name still exists, since the second link is what keeps the content alive
// after a removal or replacement. Returns an empty string when no link can be made, and the entry
// then has nothing to restore.
std::string PowerLossFs::keep(const std::string& path) {
  const std::string kept = scratch_ + "/kept-" + std::to_string(++kept_count_);
  std::error_code ec;
  stdfs::create_hard_link(path, kept, ec);
  if (ec) return {};
  // The durable length follows the content to its scratch name, because the old name may soon
  // belong to another file or to none.
  move_data(path, kept);
  return kept;
}

// Moves the records of a path and of everything below it, and drops the one `to` had. From "/r/a"
// to "/r/b", "/r/a/x" becomes "/r/b/x", while "/r/ab" stays because the prefix is compared with
// its slash.
void PowerLossFs::move_data(const std::string& from, const std::string& to) {
  durable_length_.erase(to);
  std::map<std::string, std::uint64_t> moved;
  for (auto it = durable_length_.begin(); it != durable_length_.end();) {
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = durable_length_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, length] : moved) durable_length_[path] = length;
}

// Call with mu_ held and with paths already normalised, as they are later compared as text.
void PowerLossFs::log(Op op, const std::string& path, std::string from, std::string kept) {
  Entry e{++seq_, op, folder_of(path), path, std::move(from), std::move(kept)};
  entries_.push_back(std::move(e));
}

FsStatus PowerLossFs::directory_made(const std::string& p, FsStatus made) {
  std::lock_guard lock(mu_);
  if (made) log(Op::CreateDir, normal(p));
  return made;
}

FsStatus PowerLossFs::create_directory(const std::string& p) {
  if (!change()) return injected();
  return directory_made(p, target().create_directory(p));
}

FsStatus PowerLossFs::create_directory_with(const std::string& p, Access access) {
  if (!change()) return injected();
  return directory_made(p, target().create_directory_with(p, access));
}

FsStatus PowerLossFs::create_private_directory(const std::string& p) {
  if (!change()) return injected();
  return directory_made(p, target().create_private_directory(p));
}

FsStatus PowerLossFs::remove_directory(const std::string& p) {
  return folder_removal(p, [&] { return target().remove_directory(p); });
}

FsStatus PowerLossFs::remove_file(const std::string& p) {
  return file_removal(p, [&] { return target().remove_file(p); });
}

// Modelled by the path the folder was opened by, as the removals by path are.
FsStatus PowerLossFs::remove_beneath(OpenFolder& parent, const std::string& name, bool folder) {
  const std::string p = path_join(parent.path(), name);
  auto remove = [&] { return target().remove_beneath(parent, name, folder); };
  return folder ? folder_removal(p, remove) : file_removal(p, remove);
}

FsStatus PowerLossFs::folder_removal(const std::string& p,
                                     const std::function<FsStatus()>& remove) {
  if (!change()) return injected();
  const bool link = exists(p) && stdfs::is_symlink(p);
  auto removed = remove();
  // A removed link to a folder is not brought back: the engine only removes links it refuses.
  std::lock_guard lock(mu_);
  if (removed && !link) log(Op::RemoveDir, normal(p));
  return removed;
}

FsStatus PowerLossFs::file_removal(const std::string& p, const std::function<FsStatus()>& remove) {
  if (!change()) return injected();
  std::unique_lock lock(mu_);
  const std::string path = normal(p);
  const bool file = exists(path) && stdfs::is_regular_file(stdfs::symlink_status(path));
  std::string kept = file ? keep(path) : std::string();
  lock.unlock();
  auto removed = remove();
  lock.lock();
  if (removed) {
    log(Op::RemoveFile, path, {}, kept);
  } else if (!kept.empty()) {
    move_data(kept, path);
  }
  return removed;
}

FsResult<std::unique_ptr<WritableFile>> PowerLossFs::create_file(const std::string& p) {
  if (!change()) return injected();
  const std::string path = normal(p);
  // Looked up before the call that may create it. Truncating an existing file adds no entry, since
  // its name was there already and only its content is at risk.
  const bool existed = exists(path);
  return file_opened(path, !existed, target().create_file(p));
}

// The engine's build files are made this way where the system can: modelled as a create.
FsResult<CreatedFile> PowerLossFs::create_file_read_only(const std::string& p) {
  if (!change()) return injected();
  const std::string path = normal(p);
  const bool existed = exists(path);
  auto created = target().create_file_read_only(p);
  if (!created) return std::unexpected(created.error());
  auto file = file_opened(path, !existed, std::move(created->file));
  if (!file) return std::unexpected(file.error());
  return CreatedFile{std::move(*file), created->read_only};
}

FsResult<std::unique_ptr<WritableFile>> PowerLossFs::create_new_file(const std::string& p,
                                                                     Access access) {
  if (!change()) return injected();
  const std::string path = normal(p);
  return file_opened(path, true, target().create_new_file(p, access));
}

FsResult<std::unique_ptr<WritableFile>> PowerLossFs::file_opened(
    const std::string& path, bool created, FsResult<std::unique_ptr<WritableFile>> file) {
  if (!file) return file;
  {
    std::lock_guard lock(mu_);
    if (created) log(Op::CreateFile, path);
    durable_length_[path] = 0;  // new or truncated: nothing of what it will hold is durable yet
  }
  // The wrapper brings later writes and syncs back here to be counted.
  return std::make_unique<PowerLossFile>(*this, path, std::move(*file));
}

FsResult<std::unique_ptr<LockHandle>> PowerLossFs::open_exclusive(const std::string& p) {
  if (!change()) return injected();
  const bool existed = exists(p);
  auto held = target().open_exclusive(p);
  std::lock_guard lock(mu_);
  if (held && !existed) log(Op::CreateFile, normal(p));
  return held;
}

// The model is of one process: nothing takes the name between the look and the rename, so the
// look-up first (the interface's default) is exact here, and the rename is the modelled one.
FsStatus PowerLossFs::rename_no_replace(const std::string& from, const std::string& to) {
  return FileSystem::rename_no_replace(from, to);
}

FsStatus PowerLossFs::rename_replace(const std::string& from, const std::string& to) {
  if (!change()) return injected();
  std::unique_lock lock(mu_);
  const std::string src = normal(from);
  const std::string dst = normal(to);
  // Only a regular file at the destination is kept, so that undoing the rename can put it back.
  const bool replaces = exists(dst) && stdfs::is_regular_file(stdfs::symlink_status(dst));
  std::string kept = replaces ? keep(dst) : std::string();
  lock.unlock();
  auto renamed = target().rename_replace(from, to);
  lock.lock();
  if (renamed) {
    // Data that was at risk under the old name is at risk under the new one, also below a
    // renamed folder.
    move_data(src, dst);
    // Entries made inside a renamed folder stay in it, and what was synced in it stays synced.
    auto moved = [&](std::string& path) {
      // The folder's own path is left alone: undoing goes newest first, so the rename is reverted
      // before an older entry for `src` is reached, and that entry must then find the old name.
      if (path.starts_with(src + "/")) path = dst + path.substr(src.size());
    };
    // After renaming "/r/tmp" to "/r/new", an entry for "/r/tmp/x" has to name "/r/new/x" and wait
    // for a sync of "/r/new".
    for (Entry& e : entries_) {
      moved(e.path);
      moved(e.from);
      moved(e.dir);
      if (e.dir == src) e.dir = dst;
    }
    std::map<std::string, std::uint64_t> synced;
    for (auto& [dir, at] : dir_synced_) {
      std::string d = dir;
      if (d == src) d = dst;  // the folder keeps what was made durable in it
      moved(d);
      synced[d] = at;
    }
    dir_synced_ = std::move(synced);
    // Filed under the destination's folder, so syncing only the source's folder does not make the
    // rename durable.
    log(Op::Rename, dst, src, kept);
  } else if (!kept.empty()) {
    move_data(kept, dst);
  }
  return renamed;
}

FsStatus PowerLossFs::hard_link(const std::string& existing, const std::string& link) {
  if (!change()) return injected();
  auto linked = target().hard_link(existing, link);
  std::lock_guard lock(mu_);
  if (linked) {
    log(Op::Link, normal(link));
    // The new name starts with the durable length of the existing one; without a record nothing is
    // at risk and none is added.
    if (auto it = durable_length_.find(normal(existing)); it != durable_length_.end()) {
      durable_length_[normal(link)] = it->second;
    }
  }
  return linked;
}

FsStatus PowerLossFs::copy_file(const std::string& from, const std::string& to) {
  if (!change()) return injected();
  auto copied = target().copy_file(from, to);
  std::lock_guard lock(mu_);
  if (copied) {
    log(Op::CreateFile, normal(to));
    durable_length_[normal(to)] = 0;  // a copy is never flushed by the copy itself
  }
  return copied;
}

// Counts as a change, so a cut can fall on it, but is not recorded: lose_power() leaves the mode
// as it is.
FsStatus PowerLossFs::set_read_only(const std::string& p, bool ro) {
  if (!change()) return injected();
  return target().set_read_only(p, ro);
}

// The flushes count as changes here; what they made durable the model hears from the kernel's
// calls they make, one flush of each or one of the whole file system.
FsStatus PowerLossFs::sync_directory(const std::string& dir) {
  if (!change()) return injected();
  return target().sync_directory(dir);
}

FsStatus PowerLossFs::sync_directories(std::span<const std::string> dirs) {
  if (!change()) return injected();
  return target().sync_directories(dirs);
}

FsStatus PowerLossFs::sync_files(std::span<const std::string> paths) {
  if (!change()) return injected();
  return target().sync_files(paths);
}

std::vector<std::string> PowerLossFs::lose_power() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lost;
  std::error_code ec;
  auto parent_exists = [](const std::string& path) { return stdfs::is_directory(folder_of(path)); };
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    auto synced = dir_synced_.find(e.dir);
    if (synced != dir_synced_.end() && synced->second > e.seq) continue;   // durable
    if (e.seq < whole_flush_) continue;                                    // flushed with all
    if (forgetting_ == Forgetting::Data && e.seq < last_flush_) continue;  // committed with it
    switch (e.op) {
      case Op::CreateFile:
      case Op::Link:
        if (exists(e.path) && !stdfs::is_directory(stdfs::symlink_status(e.path))) {
          stdfs::remove(e.path, ec);
        }
        break;
      case Op::CreateDir:
        if (exists(e.path)) stdfs::remove_all(e.path, ec);
        break;
      case Op::RemoveFile:
        if (e.kept.empty() || exists(e.path)) break;
        if (!parent_exists(e.path)) {
          lost.push_back("removed file " + e.path);
          break;
        }
        stdfs::create_hard_link(e.kept, e.path, ec);
        move_data(e.kept, e.path);
        break;
      case Op::RemoveDir:
        if (exists(e.path)) break;
        if (!parent_exists(e.path)) {
          lost.push_back("removed folder " + e.path);
          break;
        }
        stdfs::create_directory(e.path, ec);
        break;
      case Op::Rename:
        if (exists(e.path)) {
          if (exists(e.from) || !parent_exists(e.from)) {
            lost.push_back("rename " + e.from + " -> " + e.path);
            break;
          }
          stdfs::rename(e.path, e.from, ec);
          move_data(e.path, e.from);
        }
        if (!e.kept.empty() && !exists(e.path) && parent_exists(e.path)) {
          stdfs::create_hard_link(e.kept, e.path, ec);
          move_data(e.kept, e.path);
        }
        break;
    }
  }
  // What was written and never flushed is cut back to what was.
  for (const auto& [path, length] : durable_length_) {
    if (path.starts_with(scratch_ + "/")) continue;
    if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec))) continue;
    const std::uint64_t size = stdfs::file_size(path, ec);
    if (ec || size <= length) continue;
    if (forgetting_ == Forgetting::Entries) {
      stdfs::resize_file(path, length, ec);
      continue;
    }
    // The size was committed, the blocks never written: zeros where the data was.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(length));
    const std::string zeros(static_cast<std::size_t>(size - length), '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  entries_.clear();
  durable_length_.clear();
  return lost;
}

}  // namespace kvn::test

// The C library's flush calls, taken over in the programs this model is linked into: each
// still goes to the kernel, and when it succeeds the listening model learns what it made
// durable. So the model holds the code to the flushes it really makes, on whichever path (a
// flush of each file or folder, or one of the whole file system), and a flush that is skipped
// or that does nothing makes nothing durable here either.
extern "C" int fsync(int fd) {
  const int r = static_cast<int>(::syscall(SYS_fsync, fd));
  if (r == 0) kvn::test::heard(fd, kvn::test::Flushed::One);
  return r;
}

extern "C" int fdatasync(int fd) {
  const int r = static_cast<int>(::syscall(SYS_fdatasync, fd));
  if (r == 0) kvn::test::heard(fd, kvn::test::Flushed::One);
  return r;
}

extern "C" int syncfs(int fd) noexcept {
  const int r = static_cast<int>(::syscall(SYS_syncfs, fd));
  if (r == 0) kvn::test::heard(fd, kvn::test::Flushed::WholeFileSystem);
  return r;
}
