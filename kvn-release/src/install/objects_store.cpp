#include "install/objects_store.h"

#include <algorithm>

#include "install/fileops.h"
#include "install/install_codes.h"

namespace kvn {

ObjectKey object_key(const FileEntry& entry) {
  // Prefixes hold at most 15 bytes in a valid manifest; clamping only keeps a malformed one
  // from wrapping around (the build refuses it anyway).
  std::size_t prefix = std::min<std::size_t>(entry.prefix_hex.size() / 2, 255);
  return {entry.sha256, static_cast<std::uint8_t>(prefix)};
}

std::uint64_t object_length(const FileEntry& entry) {
  return object_key(entry).prefix_len + entry.size;
}

namespace {

// What a lookup of an object's name says when the object there is whole.
bool is_sound_object(const FsResult<FileInfo>& info, std::uint64_t expected_length) {
  return info && info->kind == FileKind::File && info->size == expected_length;
}

}  // namespace

bool object_present(FileSystem& fs, std::string_view root, const ObjectKey& key,
                    std::uint64_t expected_length) {
  return is_sound_object(fs.lookup(object_path(root, key), /*follow_links=*/false),
                         expected_length);
}

void UnsyncedFolders::add(const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_.insert(dir);
  seen_.insert(dir);
}

bool UnsyncedFolders::seen(const std::string& dir) {
  std::lock_guard lock(mu_);
  return seen_.contains(dir);
}

Status UnsyncedFolders::sync(FileSystem& fs, std::string_view root) {
  std::lock_guard lock(mu_);
  if (dirs_.empty()) return {};
  // A folder made for one of these objects is itself a new entry of objects/, and objects/ may
  // be a new entry of the root.
  dirs_.insert(objects_dir(root));
  dirs_.insert(std::string(root));
  const std::vector<std::string> dirs(dirs_.begin(), dirs_.end());
  if (auto synced = fs.sync_directories(dirs); !synced) {
    return fail(ReleaseError::io(diag::kObjectFoldersNotSynced, synced.error()));
  }
  dirs_.clear();
  return {};
}

Status publish_object(FileSystem& fs, std::string_view root, const std::string& build_file,
                      BuildFileMode mode, const ObjectKey& key, std::uint64_t length,
                      UnsyncedFolders& unsynced) {
  const std::string target = object_path(root, key);
  const std::string dir = parent_of(target);
  if (!unsynced.seen(dir)) {
    if (auto made = create_directories(fs, dir); !made) {
      return fail(ReleaseError::io(diag::kObjectFolderNotMade, made.error()));
    }
  }
  if (mode == BuildFileMode::Writable) {
    if (auto ro = fs.set_read_only(build_file, true); !ro) {
      return fail(ReleaseError::io(diag::kObjectNotReadOnly, ro.error()));
    }
  }
  // Most objects are new: the rename itself refuses a taken name, which saves a look-up of
  // each name before its rename.
  auto moved = rename_with_retry(fs, build_file, target, RenameMode::NoReplace);
  if (!moved && moved.error().already_exists) {
    if (is_sound_object(fs.lookup(target, /*follow_links=*/false), length)) {
      (void)fs.remove_file(build_file);
      return {};
    }
    // A stale or damaged object is removed first: a read-only file cannot be renamed over on
    // Windows.
    if (auto removed = fs.remove_file(target); !removed && !removed.error().not_found) {
      return fail(ReleaseError::io(diag::kStaleObjectNotRemoved, removed.error()));
    }
    moved = rename_with_retry(fs, build_file, target);
  }
  if (!moved) return fail(ReleaseError::io(diag::kObjectNotRenamed, moved.error()));
  // The content was flushed before the rename; the folder entry must reach the disk as well
  // (and the folder's own entry when it is new), or a switch could commit a tree whose objects
  // vanish in a power failure.
  unsynced.add(dir);
  return {};
}

}  // namespace kvn
