#include "install/objects_store.h"

#include <algorithm>

#include "install/fileops.h"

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

bool object_present(FileSystem& fs, std::string_view root, const ObjectKey& key,
                    std::uint64_t expected_length) {
  auto info = fs.lookup(object_path(root, key), /*follow_links=*/false);
  return info && info->kind == FileKind::File && info->size == expected_length;
}

Status publish_object(FileSystem& fs, std::string_view root, const std::string& build_file,
                      const ObjectKey& key, std::uint64_t length) {
  const std::string target = object_path(root, key);
  const std::string dir = parent_of(target);
  auto before = fs.lookup(dir, /*follow_links=*/false);
  const bool new_dir = before && before->kind == FileKind::Missing;
  if (auto made = create_directories(fs, dir); !made) {
    return fail(ReleaseError::io("Df56c4cf7", made.error()));
  }
  if (object_present(fs, root, key, length)) {
    (void)fs.remove_file(build_file);
    return {};
  }
  if (auto removed = fs.remove_file(target); !removed && !removed.error().not_found) {
    return fail(ReleaseError::io("De0f1d469", removed.error()));
  }
  if (auto ro = fs.set_read_only(build_file, true); !ro) {
    return fail(ReleaseError::io("D0c257273", ro.error()));
  }
  if (auto moved = rename_with_retry(fs, build_file, target); !moved) {
    return fail(ReleaseError::io("D06c80e41", moved.error()));
  }
  // The content was flushed before the rename; the folder entry must reach the disk as well
  // (and the folder's own entry when it is new), or a switch could commit a tree whose objects
  // vanish in a power failure.
  if (auto synced = fs.sync_directory(dir); !synced) {
    return fail(ReleaseError::io("D5e2b7a14", synced.error()));
  }
  if (!new_dir) return {};
  if (auto synced = fs.sync_directory(objects_dir(root)); !synced) {
    return fail(ReleaseError::io("D5e2b7a14", synced.error()));
  }
  return {};
}

}  // namespace kvn
