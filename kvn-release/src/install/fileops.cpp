#include "install/fileops.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "install/install_codes.h"
#include "install/layout.h"
#include "platform/process.h"

namespace kvn {
namespace {

std::vector<std::string_view> split(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    parts.push_back(
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A component the file system keeps exactly as written: not empty, not "." or "..", no
// separator or drive colon, and no trailing dot or blank that Windows would drop.
bool plain_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.find_first_of("/\\:") != std::string_view::npos) return false;
  return part.back() != '.' && part.back() != ' ';
}

}  // namespace

FsStatus create_directories(FileSystem& fs, const std::string& path, Access access) {
  auto info = fs.lookup(path, /*follow_links=*/false);
  if (!info) return std::unexpected(info.error());
  if (info->kind == FileKind::Directory) return {};
  // A link planted where one of our folders belongs would carry every write below it out of
  // the root; refuse it rather than follow it.
  if (info->kind == FileKind::ReparsePoint) {
    return std::unexpected(OsError{.text = "a link stands in place of the folder " + path});
  }
  std::string parent = parent_of(path);
  if (!parent.empty() && parent != path) {
    if (auto s = create_directories(fs, parent, access); !s) return s;
  }
  auto made = access == Access::Default ? fs.create_directory(path)
                                        : fs.create_directory_with(path, access);
  if (!made && made.error().already_exists) {
    auto again = fs.lookup(path, /*follow_links=*/false);
    if (again && again->kind == FileKind::Directory) return {};  // made by someone else meanwhile
  }
  return made;
}

Status write_atomic(FileSystem& fs, const std::string& path, ByteView bytes) {
  const std::string dir = parent_of(path);
  if (auto s = create_directories(fs, dir); !s) {
    return fail(ReleaseError::io(diag::kAtomicFolderNotMade, s.error()));
  }
  const std::string temp = path + ".tmp-" + next_token();
  auto file = fs.create_file(temp);
  if (!file) {
    // The name is new: whatever is there was put there by a program that guessed it.
    if (file.error().already_exists) return fail(ReleaseError::unsafe(diag::kAtomicTempTaken));
    return fail(ReleaseError::io(diag::kAtomicTempNotCreated, file.error()));
  }
  if (auto w = (*file)->write(bytes); !w) {
    return fail(ReleaseError::io(diag::kAtomicTempNotWritten, w.error()));
  }
  if (auto f = (*file)->sync(); !f) {
    return fail(ReleaseError::io(diag::kAtomicTempNotSynced, f.error()));
  }
  (void)(*file)->close();
  file->reset();
  if (auto r = rename_with_retry(fs, temp, path); !r) {
    (void)fs.remove_file(temp);
    return fail(ReleaseError::io(diag::kAtomicRenameFailed, r.error()));
  }
  // The rename itself must survive a crash too: until the folder entry is durable a power cut
  // can bring back the old file, or none, after a success was reported.
  if (auto synced = fs.sync_directory(dir); !synced) {
    return fail(ReleaseError::io(diag::kAtomicRenameFailed, synced.error()));
  }
  return {};
}

FsStatus rename_with_retry(FileSystem& fs, const std::string& from, const std::string& to,
                           RenameMode mode) {
  auto pause = std::chrono::milliseconds(20);
  for (int attempt = 1;; ++attempt) {
    auto r =
        mode == RenameMode::Replace ? fs.rename_replace(from, to) : fs.rename_no_replace(from, to);
    if (r) return r;
    if (attempt == 9) return r;
    if (mode == RenameMode::NoReplace && r.error().already_exists) return r;
    // A file system whose files other programs may hold (Windows) has waited for the holder in
    // the call already; waiting again would multiply that wait when the holder stays.
    if (r.error().sharing_violation) return r;
    if (r.error().not_found) {
      auto source = fs.lookup(from, false);
      if (source && source->kind == FileKind::Missing) return r;
    }
    fs.pause(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(400));
  }
}

std::uint64_t remove_tree(FileSystem& fs, const std::string& path) {
  // The folder it lies in is opened once, and every step below goes from an open folder to an
  // entry inside it: a folder of the tree swapped for a link meanwhile is removed as that link,
  // where a removal by path would go on through it and delete what it names.
  const std::string parent = parent_of(path);
  auto folder = fs.open_folder(parent.empty() ? "." : parent);
  if (!folder) return folder.error().not_found ? 0 : 1;
  auto left = fs.remove_tree_beneath(**folder, name_of(path));
  return left ? *left : 1;
}

// Works on text alone; links on disk are left to prepare_parents. "a/b" is joined to the base part
// by part, "a/../b" fails at its second part, and an empty `relative` fails as one empty part.
Result<std::string> safe_join(std::string_view base, std::string_view relative) {
  // An absolute path or a drive would put the result outside `base`.
  if (relative.starts_with('/') || relative.starts_with('\\') ||
      (relative.size() >= 2 && relative[1] == ':')) {
    return fail(ReleaseError::unsafe(diag::kJoinedPathAbsolute));
  }
  std::string out(base);
  for (std::string_view part : split(relative)) {
    if (!plain_component(part)) return fail(ReleaseError::unsafe(diag::kJoinedPartNotPlain));
    out = path_join(out, part);
  }
  return out;
}

Result<std::string> prepare_parents(FileSystem& fs, std::string_view base,
                                    std::string_view relative) {
  auto target = safe_join(base, relative);
  if (!target) return target;
  auto parts = split(relative);
  std::string prefix(base);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix = path_join(prefix, parts[i]);
    auto info = fs.lookup(prefix, false);
    if (!info) return fail(ReleaseError::io(diag::kParentUnseen, info.error()));
    switch (info->kind) {
      case FileKind::ReparsePoint:
        return fail(ReleaseError::unsafe(diag::kParentIsLink));
      case FileKind::Directory:
        continue;
      case FileKind::Missing: {
        if (auto made = fs.create_directory(prefix); !made) {
          return fail(ReleaseError::io(diag::kParentNotMade, made.error()));
        }
        auto again = fs.lookup(prefix, false);
        if (!again || again->kind != FileKind::Directory) {
          return fail(ReleaseError::unsafe(diag::kParentReplaced));
        }
        continue;
      }
      default:
        return fail(ReleaseError::unsafe(diag::kParentNotFolder));
    }
  }
  auto info = fs.lookup(*target, false);
  if (!info) return fail(ReleaseError::io(diag::kTargetUnseen, info.error()));
  if (info->kind == FileKind::ReparsePoint) return fail(ReleaseError::unsafe(diag::kTargetIsLink));
  return target;
}

namespace {

// Whether the entry belongs to the current user or an administrator; one that has gone
// meanwhile holds nothing to act on.
Status check_owner(FileSystem& fs, const std::string& path) {
  auto owned = fs.ownership(path);
  if (!owned && owned.error().not_found) return {};
  if (!owned) return fail(ReleaseError::io(diag::kWayUnseen, owned.error()));
  if (owned->owner == Owner::Other) return fail(ReleaseError::unsafe(diag::kWayOfAnotherAccount));
  return {};
}

// Every entry of `dir` (when it is a folder) must be no link and nobody else's.
Status check_entries(FileSystem& fs, const std::string& dir) {
  auto entries = fs.list(dir);
  if (!entries) return {};  // missing, or not a folder: nothing is acted on below it
  for (const DirEntry& e : *entries) {
    if (e.kind == FileKind::ReparsePoint) return fail(ReleaseError::unsafe(diag::kWayThroughLink));
    if (e.kind != FileKind::Directory) continue;
    if (auto s = check_owner(fs, path_join(dir, e.name)); !s) return s;
  }
  return {};
}

}  // namespace

Status check_way(FileSystem& fs, std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return {};
  std::string_view below = path.substr(root.size());
  while (!below.empty() && (below.front() == '/' || below.front() == '\\')) below.remove_prefix(1);
  if (below.empty()) return {};
  std::string at(root);
  for (std::string_view part : split(below)) {
    at = path_join(at, part);
    auto info = fs.lookup(at, /*follow_links=*/false);
    if (!info) return fail(ReleaseError::io(diag::kWayUnseen, info.error()));
    if (info->kind == FileKind::ReparsePoint) {
      return fail(ReleaseError::unsafe(diag::kWayThroughLink));
    }
    // Missing: nothing below it exists. Anything else but a folder: what the engine does
    // there fails on it as on any obstacle.
    if (info->kind != FileKind::Directory) return {};
    if (auto s = check_owner(fs, at); !s) return s;
  }
  return {};
}

Status check_engine_folders(FileSystem& fs, std::string_view root, std::string_view package) {
  if (auto s = check_owner(fs, std::string(root)); !s) return s;
  for (const std::string& dir :
       {packages_dir(root, package), objects_dir(root), chunks_dir(root), build_dir(root),
        stored_manifests_dir(root), seed_manifests_dir(root, package)}) {
    if (auto s = check_way(fs, root, dir); !s) return s;
  }
  if (auto s = check_entries(fs, parent_of(packages_dir(root, package))); !s) return s;
  return check_entries(fs, objects_dir(root));
}

Result<RootLock> acquire_lock(FileSystem& fs, std::string_view root,
                              std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  const std::string path = lock_path(root);
  while (true) {
    if (auto s = create_directories(fs, state_dir(root)); !s) {
      return fail(ReleaseError::io(diag::kStateFolderNotMade, s.error()));
    }
    auto handle = fs.open_exclusive(path);
    if (handle) {
      (void)(*handle)->write_at_start(std::to_string(current_process_id()) + "\n");
      return RootLock(std::move(*handle));
    }
    const OsError& e = handle.error();
    if (e.unsafe_entry) return fail(ReleaseError::unsafe(diag::kLockFileUnsafe));
    if (!e.sharing_violation && !e.already_exists) {
      return fail(ReleaseError::io(diag::kLockNotOpened, e));
    }
    if (Clock::now() >= deadline) return fail(ReleaseError::busy(diag::kRootLocked));
    fs.pause(std::chrono::milliseconds(200));
  }
}

}  // namespace kvn
