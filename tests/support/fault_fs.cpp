/*
 * Wraps another file system and makes chosen operations fail, so that tests can stop a program's
 * file changes at an exact point. A changing operation first passes through change(), which counts
 * it and decides whether it fails; if it may proceed, the call goes on to target(). Files created
 * here come back wrapped, so their later writes and syncs pass through the same counter. The
 * predicates, the read error and the recorded pauses are used under mu_.
 */
#include "fault_fs.h"

#include <cerrno>
#include <thread>

#include "temp_dir.h"
#include "writable_file_wrapper.h"

namespace kvn::test {
namespace {

// The one error that refused changes report, whatever the operation.
std::unexpected<OsError> injected() {
  return std::unexpected(OsError::from_errno(EIO));
}

// Counts every write and sync as a change of its own, so a crash point can fall between two writes
// to one file. It holds a reference to the FaultFs, which must outlive it.
class FaultFile final : public WritableFileWrapper {
 public:
  FaultFile(FaultFs& fs, std::string path, std::unique_ptr<WritableFile> inner)
      : WritableFileWrapper(std::move(path), std::move(inner)), fs_(fs) {}
  FsStatus write(ByteView data) override {
    if (!fs_.change("write", path())) return injected();
    return inner().write(data);
  }
  FsStatus sync() override {
    if (!fs_.change("sync", path())) return injected();
    return inner().sync();
  }

 private:
  FaultFs& fs_;
};

}  // namespace

// Numbers the change, then decides. With crash_at_ at 3, changes 1 and 2 may go through, while 3
// and all later ones fail, as if the program had died there. Zero turns the crash point off.
// Refused changes are counted too, so numbering does not depend on the outcome.
bool FaultFs::change(const std::string& op, const std::string& path) {
  std::uint64_t n = ++changes_;
  std::uint64_t at = crash_at_;
  if (at != 0 && n >= at) return false;
  return !refused(op, path);
}

// Asks the predicate without counting, which lets the batch syncs below check single entries.
bool FaultFs::refused(const std::string& op, const std::string& path) {
  std::lock_guard lock(mu_);
  return fail_when_ && fail_when_(op, path);
}

// Reads have their own predicate and leave changes_ alone, so extra reads do not shift a crash
// point.
std::optional<OsError> FaultFs::read_fault(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fail_reads_when_ && fail_reads_when_(path)) return read_error_;
  return std::nullopt;
}

void FaultFs::plant(const std::string& path) {
  {
    // The lock covers just the predicate and is released before the file is written.
    std::lock_guard lock(mu_);
    if (!plant_when_ || !plant_when_(path)) return;
  }
  // Written past this file system: planting is no change of the program's.
  write_text(path, kPlanted);
}

FsStatus FaultFs::create_directory(const std::string& p) {
  if (!change("mkdir", p)) return injected();
  return target().create_directory(p);
}
FsStatus FaultFs::create_directory_with(const std::string& p, Access access) {
  if (!change("mkdir", p)) return injected();
  return target().create_directory_with(p, access);
}
FsStatus FaultFs::set_folder_access(const std::string& p, Access access) {
  if (!change("access", p)) return injected();
  return target().set_folder_access(p, access);
}
FsStatus FaultFs::remove_directory(const std::string& p) {
  if (!change("rmdir", p)) return injected();
  return target().remove_directory(p);
}
FsStatus FaultFs::remove_file(const std::string& p) {
  if (!change("remove", p)) return injected();
  return target().remove_file(p);
}
FsStatus FaultFs::remove_beneath(OpenFolder& parent, const std::string& name, bool folder) {
  // Uses the same operation names as remove_directory and remove_file, so one predicate covers
  // both ways of removing an entry.
  if (!change(folder ? "rmdir" : "remove", path_join(parent.path(), name))) return injected();
  return target().remove_beneath(parent, name, folder);
}
FsResult<std::unique_ptr<WritableFile>> FaultFs::create_file(const std::string& p) {
  if (!change("create", p)) return injected();
  // Planting comes after the change is allowed and right before the real call, so target() finds a
  // file that appeared at the last moment. A refused change plants nothing.
  plant(p);
  auto f = target().create_file(p);
  if (!f) return f;
  return std::make_unique<FaultFile>(*this, p, std::move(*f));
}
FsResult<std::unique_ptr<WritableFile>> FaultFs::create_new_file(const std::string& p,
                                                                 Access access) {
  if (!change("create", p)) return injected();
  plant(p);
  auto f = target().create_new_file(p, access);
  if (!f) return f;
  return std::make_unique<FaultFile>(*this, p, std::move(*f));
}
FsStatus FaultFs::create_private_directory(const std::string& p) {
  if (!change("mkdir", p)) return injected();
  return target().create_private_directory(p);
}
FsResult<std::unique_ptr<LockHandle>> FaultFs::open_exclusive(const std::string& p) {
  if (!change("lock", p)) return injected();
  return target().open_exclusive(p);
}
FsStatus FaultFs::rename_replace(const std::string& from, const std::string& to) {
  // Renames, links and copies are reported under the path they create, not their source.
  if (!change("rename", to)) return injected();
  return target().rename_replace(from, to);
}
FsStatus FaultFs::rename_no_replace(const std::string& from, const std::string& to) {
  if (!change("rename", to)) return injected();
  return target().rename_no_replace(from, to);
}
FsStatus FaultFs::hard_link(const std::string& existing, const std::string& link) {
  if (!change("link", link)) return injected();
  return target().hard_link(existing, link);
}
FsStatus FaultFs::copy_file(const std::string& from, const std::string& to) {
  if (!change("copy", to)) return injected();
  plant(to);
  return target().copy_file(from, to);
}
FsStatus FaultFs::set_read_only(const std::string& p, bool ro) {
  if (!change("chmod", p)) return injected();
  return target().set_read_only(p, ro);
}
FsStatus FaultFs::sync_directory(const std::string& dir) {
  if (!change("syncdir", dir)) return injected();
  return target().sync_directory(dir);
}
FsStatus FaultFs::sync_directories(std::span<const std::string> dirs) {
  // The whole batch is one change, named by its first folder, or by an empty path when there is
  // none.
  if (!change("syncdirs", dirs.empty() ? std::string() : dirs.front())) return injected();
  for (const std::string& d : dirs) {
    // Each folder is also checked as "syncdir", so a predicate written for sync_directory works
    // here. Three folders still advance the count by one, and a refusal comes before any of them
    // is synced.
    if (refused("syncdir", d)) return injected();
  }
  return target().sync_directories(dirs);
}
FsStatus FaultFs::sync_files(std::span<const std::string> paths) {
  if (!change("syncfiles", paths.empty() ? std::string() : paths.front())) return injected();
  for (const std::string& p : paths) {
    // "sync" is the name an open file's own sync uses, so a predicate on one path catches both.
    if (refused("sync", p)) return injected();
  }
  return target().sync_files(paths);
}
void FaultFs::pause(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    pauses_.push_back(static_cast<long>(d.count()));
  }
  // Sleeps outside the lock so that other threads can go on using the file system; the pause is
  // recorded either way.
  if (sleep_for_real) std::this_thread::sleep_for(d);
}

}  // namespace kvn::test
