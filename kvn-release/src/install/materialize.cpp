#include "install/materialize.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "install/fileops.h"
#include "install/first_failure.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/objects_store.h"

namespace kvn {
namespace {

constexpr std::uint64_t kReportEvery = 256;
// Files a placing thread takes at a time: neighbours in the manifest share folders, so the
// threads mostly work in different ones.
constexpr std::size_t kPlaceRun = 256;
// The most threads that place the files of a tree, the calling thread among them: links into
// different folders do not wait for each other, so a tree of many small files is placed about
// as many times faster as there are cores, up to this many.
constexpr std::size_t kPlaceWorkersMax = 8;

std::size_t place_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kPlaceWorkersMax);
}

std::string_view parent_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A copy is the player's own file: writable, whatever the object's attribute.
FsStatus copy_writable(FileSystem& fs, const std::string& object, const std::string& target) {
  if (auto copied = fs.copy_file(object, target); !copied) return copied;
  return fs.set_read_only(target, false);
}

Status copy_durably(const UpdateContext& ctx, const std::string& object,
                    const std::string& target) {
  FileSystem& fs = *ctx.fs;
  const std::string build_file = build_path(ctx.root, next_token());
  if (auto made = create_directories(fs, build_dir(ctx.root)); !made) {
    return fail(ReleaseError::io(diag::kObjectNotCopied, made.error()));
  }
  if (auto copied = fs.copy_file(object, build_file); !copied) {
    // The name is new: whatever is there was put there by a program that guessed it, and stays
    // as it is.
    if (copied.error().already_exists) return fail(ReleaseError::unsafe(diag::kCopyBuildFileTaken));
    (void)fs.remove_file(build_file);
    return fail(ReleaseError::io(diag::kObjectNotCopied, copied.error()));
  }
  auto placed = [&]() -> FsStatus {
    if (auto writable = fs.set_read_only(build_file, false); !writable) return writable;
    const std::string paths[] = {build_file};
    if (auto synced = fs.sync_files(paths); !synced) return synced;
    return rename_with_retry(fs, build_file, target);
  }();
  if (!placed) {
    (void)fs.remove_file(build_file);
    return fail(ReleaseError::io(diag::kObjectNotCopied, placed.error()));
  }
  return {};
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
  if (flush == CopyFlush::BeforeRename) {
    if (auto copied = copy_durably(ctx, object, target); !copied) return fail(copied.error());
  } else if (auto copied = copy_writable(fs, object, target); !copied) {
    return fail(ReleaseError::io(diag::kObjectNotCopied, copied.error()));
  }
  return Placement::Copied;
}

namespace {

// The files of one tree, placed from several threads: a link (or copy) and the look-up of what
// it placed are path walks in the tree's folders, which do not wait for each other.
class Placer {
 public:
  Placer(const UpdateContext& ctx, const Manifest& manifest,
         const std::vector<std::string>& targets)
      : ctx_(ctx), manifest_(manifest), targets_(targets) {}

  // Places runs of files until every file is placed or one has failed.
  void work() {
    try {
      while (auto run = next_run()) {
        for (std::size_t n = run->first; n < run->second; ++n) {
          if (ctx_.cancelled()) return failure.record(ReleaseError::cancelled());
          auto placement = place(n);
          if (!placement) return failure.record(std::move(placement.error()));
          placed(n, *placement);
        }
      }
    } catch (...) {
      // No failure but a fault (out of memory): handed to the thread that started the work.
      failure.record_fault(std::current_exception());
    }
  }

  FirstFailure failure;
  PlacementCounts counts;           // once the work has ended
  std::vector<std::string> copies;  // the same

 private:
  std::optional<std::pair<std::size_t, std::size_t>> next_run() {
    std::lock_guard lock(mu_);
    if (next_ == targets_.size() || failure.failed()) return std::nullopt;
    const std::size_t first = next_;
    next_ = std::min(targets_.size(), next_ + kPlaceRun);
    return std::pair{first, next_};
  }

  Result<Placement> place(std::size_t n) {
    FileSystem& fs = *ctx_.fs;
    const FileEntry& entry = manifest_.files[n];
    const ObjectKey key = object_key(entry);
    const std::uint64_t length = object_length(entry);
    // The object is not looked up before it is placed: what was placed is, and it is a sound
    // object exactly when the object is. Only a failure asks which of the two is wrong.
    auto object_gone = [&] { return !object_present(fs, ctx_.root, key, length); };
    const std::string& target = targets_[n];
    auto placement =
        place_object(ctx_, entry, object_path(ctx_.root, key), target, CopyFlush::ByCaller);
    if (!placement) {
      if (object_gone()) return fail(ReleaseError::integrity(diag::kObjectMissing));
      return fail(std::move(placement.error()));
    }
    // Links not followed: a link to an object that is itself a link is no file of the tree.
    auto seen = fs.lookup(target, /*follow_links=*/false);
    if (!seen) return fail(ReleaseError::io(diag::kPlacedFileUnseen, seen.error()));
    if (seen->kind != FileKind::File || seen->size != length) {
      if (object_gone()) return fail(ReleaseError::integrity(diag::kObjectMissing));
      return fail(ReleaseError::integrity(diag::kPlacedFileWrong));
    }
    return placement;
  }

  // Counts a placed file; progress is reported under the same lock, so it never goes back.
  void placed(std::size_t n, Placement placement) {
    std::lock_guard lock(mu_);
    ++(placement == Placement::Linked ? counts.linked : counts.copied);
    if (placement == Placement::Copied) copies.push_back(targets_[n]);
    const std::uint64_t done = counts.linked + counts.copied;
    if (done % kReportEvery == 0 && done < targets_.size()) {
      ctx_.report(Placed{done, targets_.size()});
    }
  }

  const UpdateContext& ctx_;
  const Manifest& manifest_;
  const std::vector<std::string>& targets_;
  std::mutex mu_;
  std::size_t next_ = 0;
};

}  // namespace

Result<PlacementCounts> materialize(const UpdateContext& ctx, const Manifest& manifest,
                                    const std::string& stage) {
  FileSystem& fs = *ctx.fs;
  if (auto made = create_directories(fs, stage); !made) {
    return fail(ReleaseError::io(diag::kStageFolderNotMade, made.error()));
  }
  // The folders first, on this thread and in order: each is checked and made once, before any
  // file is placed in it.
  std::unordered_set<std::string> prepared;
  const std::uint64_t total = manifest.files.size();
  std::vector<std::string> targets;
  targets.reserve(total);
  for (const FileEntry& entry : manifest.files) {
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    const std::string& path = entry.path.str();
    std::string parent(parent_part(path));
    auto target =
        prepared.contains(parent) ? safe_join(stage, path) : prepare_parents(fs, stage, path);
    if (!target) return fail(std::move(target.error()));
    prepared.insert(std::move(parent));
    targets.push_back(std::move(*target));
  }
  ctx.report(Placed{0, total});
  Placer placer(ctx, manifest, targets);
  {
    std::vector<std::jthread> helpers;
    const std::size_t workers = place_workers();
    for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back([&] { placer.work(); });
    placer.work();
  }
  if (auto placed = placer.failure.outcome(); !placed) return fail(std::move(placed.error()));
  PlacementCounts counts = placer.counts;
  std::vector<std::string>& copies = placer.copies;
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
  if (auto synced = fs.sync_directories(to_sync); !synced) {
    return fail(ReleaseError::io(diag::kStageFolderNotMade, synced.error()));
  }
  ctx.report(Placed{total, total});
  return counts;
}

}  // namespace kvn
