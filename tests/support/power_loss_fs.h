// A file system for tests that wraps the real one, remembers every change that has not been
// made durable yet, and can lose power: file data written since the file's last sync, and the
// entries created, renamed or removed in a folder since that folder's last sync_directory, are
// taken back on the real disk, as the most forgetful file system allowed to would after a cut.
//
// Two ways of forgetting, both allowed to a real file system: Forgetting::Entries takes back
// every entry whose folder was not synced and cuts unflushed data back to its durable length;
// Forgetting::Data keeps the entries made before the last flush of anything (a journaling file
// system commits them with it) but gives back the unflushed data of every file as zeros at the
// size the file had.
//
// Changes are numbered like FaultFs's (writes and syncs count); from the change chosen with
// cut_at on, every change fails without touching the disk, as if the machine had stopped there.
// After the run returns, lose_power() reverts what was not durable. Removed and replaced files
// are kept as hard links in `scratch` (on the same volume as the root) so that their removal
// can be taken back. Single use: one cut per instance.
//
// What is durable the model learns from the kernel, not from the interface: it takes over the
// C library's fsync, fdatasync and syncfs in the program (Linux), and a flush counts only once
// the kernel has done it. An fsync makes that file's data, or that folder's entries, durable;
// a syncfs of the volume the model's files lie on makes everything on it durable, as it does on
// a real disk. The flush calls of the interface count as changes and make whichever of these
// calls the code under test makes. The instance alive last hears them; one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kvn::test {

enum class Forgetting { Entries, Data };

class PowerLossFs : public FileSystemWrapper {
 public:
  PowerLossFs(std::string scratch, FileSystem& inner = FileSystem::native(),
              Forgetting forgetting = Forgetting::Entries);
  ~PowerLossFs() override;

  // Changes numbered from 1; the change numbered `n` and every later one fail. 0 disables.
  void cut_at(std::uint64_t n) { cut_at_ = n; }
  std::uint64_t changes() const { return changes_; }
  bool cut() const { return cut_at_ != 0 && changes_ >= cut_at_; }

  // Takes back every change that was not durable; returns what it could not take back (an
  // entry whose folder is gone), which a test reports. Call once the run has returned.
  std::vector<std::string> lose_power();

  FsStatus create_directory(const std::string& p) override;
  FsStatus create_directory_with(const std::string& p, Access access) override;
  FsStatus remove_directory(const std::string& p) override;
  FsStatus remove_file(const std::string& p) override;
  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override;
  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& p) override;
  FsResult<CreatedFile> create_file_read_only(const std::string& p) override;
  FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                          Access access) override;
  FsStatus create_private_directory(const std::string& p) override;
  FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& p) override;
  FsStatus rename_replace(const std::string& from, const std::string& to) override;
  FsStatus rename_no_replace(const std::string& from, const std::string& to) override;
  FsStatus hard_link(const std::string& existing, const std::string& link) override;
  FsStatus copy_file(const std::string& from, const std::string& to) override;
  FsStatus set_read_only(const std::string& p, bool ro) override;
  FsStatus sync_directory(const std::string& dir) override;
  FsStatus sync_directories(std::span<const std::string> dirs) override;
  FsStatus sync_files(std::span<const std::string> paths) override;
  void pause(std::chrono::milliseconds) override {}

  // Counts one change; false when it must fail. Used by the files this opens.
  bool change();
  // A file's data reached the disk: its durable length is what it holds now.
  void file_synced(const std::string& path);
  // Bytes were written to a file: the part past its durable length is at risk.
  void file_written(const std::string& path);
  // The kernel flushed the entries of the folder `dir`.
  void folder_flushed(const std::string& dir);
  // The kernel flushed the whole file system of `device`: all of it is durable when it is the
  // one the model's files lie on.
  void file_system_flushed(std::uint64_t device);

 private:
  // A removal of the folder or the file `p`, which `remove` makes.
  FsStatus folder_removal(const std::string& p, const std::function<FsStatus()>& remove);
  FsStatus file_removal(const std::string& p, const std::function<FsStatus()>& remove);

  enum class Op { CreateFile, CreateDir, Link, RemoveFile, RemoveDir, Rename };
  struct Entry {
    std::uint64_t seq = 0;
    Op op = Op::CreateFile;
    std::string dir;   // the folder whose sync makes it durable
    std::string path;  // the entry made or removed; the destination of a rename
    std::string from;  // the source of a rename
    std::string kept;  // hard link to what was removed or replaced, in scratch
  };

  std::string keep(const std::string& path);  // under mu_
  void log(Op op, const std::string& path, std::string from = {}, std::string kept = {});
  void move_data(const std::string& from, const std::string& to);  // under mu_
  // What a folder creation that went to the disk (or failed there) leaves to remember.
  FsStatus directory_made(const std::string& p, FsStatus made);
  // A file opened for writing at `path` (normalised); `created` when its entry is new.
  FsResult<std::unique_ptr<WritableFile>> file_opened(const std::string& path, bool created,
                                                      FsResult<std::unique_ptr<WritableFile>> file);

  std::string scratch_;
  Forgetting forgetting_;
  std::uint64_t device_ = 0;       // the volume of scratch, and of the files modelled
  std::uint64_t last_flush_ = 0;   // seq of the last flush of anything, under mu_
  std::uint64_t whole_flush_ = 0;  // seq of the last flush of the whole volume, under mu_
  std::atomic<std::uint64_t> cut_at_{0};
  std::atomic<std::uint64_t> changes_{0};
  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::uint64_t kept_count_ = 0;
  std::vector<Entry> entries_;
  std::map<std::string, std::uint64_t> dir_synced_;  // folder -> seq of its last sync
  // Files whose data is not all durable: path -> durable length.
  std::map<std::string, std::uint64_t> durable_length_;
};

}  // namespace kvn::test
