#include "install/materialize.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"

namespace kvn {
namespace {

constexpr std::uint64_t kReportEvery = 256;

std::string_view parent_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A copy is the player's own file: writable, whatever the object's attribute.
FsStatus copy_writable(FileSystem& fs, const std::string& object, const std::string& target) {
  if (auto copied = fs.copy_file(object, target); !copied) return copied;
  return fs.set_read_only(target, false);
}

FsStatus copy_durably(const UpdateContext& ctx, const std::string& object,
                      const std::string& target) {
  FileSystem& fs = *ctx.fs;
  const std::string build_file = build_path(ctx.root, next_token());
  auto placed = [&]() -> FsStatus {
    if (auto made = create_directories(fs, build_dir(ctx.root)); !made) return made;
    if (auto copied = copy_writable(fs, object, build_file); !copied) return copied;
    const std::string paths[] = {build_file};
    if (auto synced = fs.sync_files(paths); !synced) return synced;
    return rename_with_retry(fs, build_file, target);
  }();
  if (!placed) (void)fs.remove_file(build_file);
  return placed;
}

}  // namespace

Result<Placement> place_object(const UpdateContext& ctx, const FileEntry& entry,
                               const std::string& object, const std::string& target,
                               CopyFlush flush) {
  FileSystem& fs = *ctx.fs;
  if (ctx.placement != PlacementMode::Copy && !entry.is_mutable) {
    auto linked = fs.hard_link(object, target);
    if (linked) return Placement::Linked;
    if (linked.error().already_exists || ctx.placement == PlacementMode::LinkOnly) {
      return fail(ReleaseError::io(diag::kObjectNotLinked, linked.error()));
    }
    // A volume without hard links: the tree costs a second copy of its data.
  }
  // A copy reads the object, so it must be the object itself, not a link planted in its place.
  if (!object_present(fs, ctx.root, object_key(entry), object_length(entry))) {
    return fail(ReleaseError::integrity(diag::kObjectMissing));
  }
  auto copied = flush == CopyFlush::BeforeRename ? copy_durably(ctx, object, target)
                                                 : copy_writable(fs, object, target);
  if (!copied) return fail(ReleaseError::io(diag::kObjectNotCopied, copied.error()));
  return Placement::Copied;
}

Result<PlacementCounts> materialize(const UpdateContext& ctx, const Manifest& manifest,
                                    const std::string& stage) {
  FileSystem& fs = *ctx.fs;
  if (auto made = create_directories(fs, stage); !made) {
    return fail(ReleaseError::io(diag::kStageFolderNotMade, made.error()));
  }
  PlacementCounts counts;
  // Links share their object's durable bytes; copies are new data, flushed together below.
  std::vector<std::string> copies;
  // Parent folders already checked and created in this run; most entries share one.
  std::unordered_set<std::string> prepared;
  const std::uint64_t total = manifest.files.size();
  for (std::uint64_t n = 0; n < total; ++n) {
    const FileEntry& entry = manifest.files[n];
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    if (n % kReportEvery == 0) ctx.report(Placed{n, total});

    const ObjectKey key = object_key(entry);
    const std::uint64_t length = object_length(entry);
    // The object is not looked up before it is placed: what was placed is, and it is a sound
    // object exactly when the object is. Only a failure asks which of the two is wrong.
    auto object_gone = [&] { return !object_present(fs, ctx.root, key, length); };
    const std::string& path = entry.path.str();
    const std::string parent(parent_part(path));
    auto target =
        prepared.contains(parent) ? safe_join(stage, path) : prepare_parents(fs, stage, path);
    if (!target) return fail(std::move(target.error()));
    prepared.insert(parent);

    auto placement =
        place_object(ctx, entry, object_path(ctx.root, key), *target, CopyFlush::ByCaller);
    if (!placement) {
      if (object_gone()) return fail(ReleaseError::integrity(diag::kObjectMissing));
      return fail(std::move(placement.error()));
    }
    ++(*placement == Placement::Linked ? counts.linked : counts.copied);
    if (*placement == Placement::Copied) copies.push_back(*target);

    // Links not followed: a link to an object that is itself a link is no file of the tree.
    auto placed = fs.lookup(*target, /*follow_links=*/false);
    if (!placed) return fail(ReleaseError::io(diag::kPlacedFileUnseen, placed.error()));
    if (placed->kind != FileKind::File || placed->size != length) {
      if (object_gone()) return fail(ReleaseError::integrity(diag::kObjectMissing));
      return fail(ReleaseError::integrity(diag::kPlacedFileWrong));
    }
  }
  // The switch commits this tree by renaming the staging folder and syncing its parent; the
  // copies' bytes and the entries inside must reach the disk first, or a power cut after the commit
  // could leave a version folder the journal calls switched with files missing.
  if (!copies.empty()) {
    if (auto synced = fs.sync_files(copies); !synced) {
      return fail(ReleaseError::io(diag::kObjectNotCopied, synced.error()));
    }
  }
  std::set<std::string> folders;
  for (std::string_view dir : prepared) {
    for (; !dir.empty(); dir = parent_part(dir)) folders.insert(std::string(dir));
  }
  std::vector<std::string> to_sync;
  to_sync.reserve(folders.size() + 1);
  for (const std::string& dir : folders) to_sync.push_back(path_join(stage, dir));
  to_sync.push_back(stage);
  (void)fs.sync_directories(to_sync);
  ctx.report(Placed{total, total});
  return counts;
}

}  // namespace kvn
