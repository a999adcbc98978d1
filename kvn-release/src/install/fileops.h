// File-system primitives shared by the engine and the installer: whole-file atomic writes,
// renames that retry while another program holds a file, removal that never follows a link,
// and placement of manifest paths that cannot leave their base folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "platform/fs.h"

namespace kvn {

// Creates `path` and its missing ancestors, each made with `access`. Existing folders are fine
// (and keep what access they have); anything else in the way is an error.
FsStatus create_directories(FileSystem& fs, const std::string& path,
                            Access access = Access::Default);

// Replaces the whole content of `path` or leaves the old file untouched: a sibling
// "<name>.tmp-<token>" is created (something already under that name is Unsafe
// diag::kAtomicTempTaken), written, flushed to disk and renamed over the target.
Status write_atomic(FileSystem& fs, const std::string& path, ByteView bytes);

// Whether a rename may replace a file at its destination.
enum class RenameMode { Replace, NoReplace };

// A rename, tried up to 9 times with pauses of 20, 40, 80, 160, 320, 400, 400 and 400 ms; gives
// up at once when the source has gone, (NoReplace) when the destination exists, or when another
// program holds the file still after the file system's own wait for it (a sharing violation).
FsStatus rename_with_retry(FileSystem& fs, const std::string& from, const std::string& to,
                           RenameMode mode = RenameMode::Replace);

// Removes a file, a link or a folder tree without following links, walking down from the
// folder it lies in (FileSystem::remove_tree_beneath); returns how many entries could not be
// removed, 1 when even that folder cannot be opened.
std::uint64_t remove_tree(FileSystem& fs, const std::string& path);

// `relative` (a checked manifest path, '/'-separated) below `base`, or Unsafe.
Result<std::string> safe_join(std::string_view base, std::string_view relative);

// safe_join, after creating the missing parent folders one level at a time, refusing links and
// non-folders in the way.
Result<std::string> prepare_parents(FileSystem& fs, std::string_view base,
                                    std::string_view relative);

// Every folder from just below `root` down to `path` (a path below `root`) that exists must be
// a real folder: a symbolic link or junction anywhere on that way would carry what the engine
// writes or removes there out of the root. A link on the way is Unsafe diag::kWayThroughLink; a
// failed lookup is Io diag::kWayUnseen. A missing folder ends the walk: whatever creates it refuses
// a link in its place. Each folder must also belong to the current user or an administrator:
// another account's folder, planted while others could still write in the root, would let that
// account put what it likes where the engine writes (Unsafe diag::kWayOfAnotherAccount).
Status check_way(FileSystem& fs, std::string_view root, std::string_view path);

// check_way for the folders the engine writes and removes in for `package`: the package folder,
// the objects, the chunk, build and stored-manifest folders and the seed manifests it reads; the
// root itself must be the user's or an administrator's as well; and no other package folder and
// no object shard may be a link or another account's either, since recovery acts on the package
// its journal names and every object shard may receive a new object.
Status check_engine_folders(FileSystem& fs, std::string_view root, std::string_view package);

// The root lock: held exactly while this object lives.
class RootLock {
 public:
  explicit RootLock(std::unique_ptr<LockHandle> handle) : handle_(std::move(handle)) {}

 private:
  std::unique_ptr<LockHandle> handle_;
};

// Takes state/lock of `root`, waiting up to `wait` in 200 ms steps while another process
// holds it: Busy diag::kRootLocked when it stays held. A lock file that is no regular file of the
// current user's is Unsafe diag::kLockFileUnsafe, at once.
Result<RootLock> acquire_lock(FileSystem& fs, std::string_view root,
                              std::chrono::milliseconds wait);

}  // namespace kvn
