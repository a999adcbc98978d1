// A file system for tests that wraps the real one and can stop at its Nth change: from then on
// every change fails without touching the disk, which leaves the disk exactly as a crash at that
// point would. It also records the pauses asked for instead of sleeping. Lookups and listings go
// to the wrapped file system unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kvn::test {

class FaultFs : public FileSystemWrapper {
 public:
  explicit FaultFs(FileSystem& inner = FileSystem::native()) : FileSystemWrapper(inner) {}

  // Changes (creations, writes, syncs, renames, links, copies, removals, attribute changes)
  // numbered from 1; the change numbered `n` and every later one fail. 0 disables.
  void crash_at(std::uint64_t n) { crash_at_ = n; }
  std::uint64_t changes() const { return changes_; }
  bool crashed() const { return crash_at_ != 0 && changes_ >= crash_at_; }
  // Fails every change whose description satisfies `pred` (e.g. renames onto a path).
  void fail_when(std::function<bool(const std::string& op, const std::string& path)> pred) {
    std::lock_guard lock(mu_);
    fail_when_ = std::move(pred);
  }
  // Fails every read (read_file, open_read) of a path that satisfies `pred` with `error`, as a
  // program holding the file open or a bad sector would; changes are not affected.
  void fail_reads_when(std::function<bool(const std::string& path)> pred, OsError error) {
    std::lock_guard lock(mu_);
    fail_reads_when_ = std::move(pred);
    read_error_ = std::move(error);
  }
  // Puts a file of its own under every name a creation is about to make (create_file,
  // create_new_file, the target of copy_file) that satisfies `pred`, as another account that
  // takes the name first would: the creation then finds it there.
  void plant_when(std::function<bool(const std::string& path)> pred) {
    std::lock_guard lock(mu_);
    plant_when_ = std::move(pred);
  }
  // The text every planted file holds.
  static constexpr std::string_view kPlanted = "planted by another account";
  std::vector<long> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  bool sleep_for_real = false;

  FsStatus create_directory(const std::string& p) override;
  FsStatus create_directory_with(const std::string& p, Access access) override;
  FsStatus set_folder_access(const std::string& p, Access access) override;
  FsStatus remove_directory(const std::string& p) override;
  FsStatus remove_file(const std::string& p) override;
  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override;
  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override;
  FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& p) override {
    if (auto e = read_fault(p)) return std::unexpected(*e);
    return target().open_read(p);
  }
  FsResult<Bytes> read_file(const std::string& p, std::uint64_t limit) override {
    if (auto e = read_fault(p)) return std::unexpected(*e);
    return target().read_file(p, limit);
  }
  FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                          Access access) override;
  FsStatus create_private_directory(const std::string& p) override;
  FsResult<std::unique_ptr<ReadableFile>> open_private(const std::string& p) override {
    if (auto e = read_fault(p)) return std::unexpected(*e);
    return target().open_private(p);
  }
  FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& p) override;
  FsStatus rename_replace(const std::string& from, const std::string& to) override;
  FsStatus rename_no_replace(const std::string& from, const std::string& to) override;
  FsStatus hard_link(const std::string& existing, const std::string& link) override;
  FsStatus copy_file(const std::string& from, const std::string& to) override;
  FsStatus set_read_only(const std::string& p, bool ro) override;
  FsStatus sync_directory(const std::string& dir) override;
  FsStatus sync_directories(std::span<const std::string> dirs) override;
  // One change; it fails as well when any of the files would fail a "sync".
  FsStatus sync_files(std::span<const std::string> paths) override;
  void pause(std::chrono::milliseconds d) override;

  // Counts one change; false when it must fail.
  bool change(const std::string& op, const std::string& path);
  // Whether the predicate of fail_when refuses this change (nothing is counted).
  bool refused(const std::string& op, const std::string& path);
  // The error a read of `path` must fail with, if any.
  std::optional<OsError> read_fault(const std::string& path);
  // Plants a file at `path` when plant_when asks for it there.
  void plant(const std::string& path);

 private:
  std::atomic<std::uint64_t> crash_at_{0};
  std::atomic<std::uint64_t> changes_{0};
  mutable std::mutex mu_;
  std::function<bool(const std::string&, const std::string&)> fail_when_;
  std::function<bool(const std::string&)> fail_reads_when_;
  std::function<bool(const std::string&)> plant_when_;
  OsError read_error_;
  std::vector<long> pauses_;
};

}  // namespace kvn::test
