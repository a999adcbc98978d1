#include "install/repair.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "install/build.h"
#include "install/cleanup.h"
#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/materialize.h"
#include "install/objects_store.h"
#include "install/plan.h"
#include "manifest/manifest_codes.h"
#include "manifest/timestamp.h"

namespace kvn {
namespace {

struct Seen {
  bool plain_file = false;
  std::uint64_t size = 0;
};

std::string fold(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The manifest's files are sorted by path bytes, so an exact path is found by binary search.
const FileEntry* find_entry(const Manifest& manifest, std::string_view path) {
  auto it =
      std::lower_bound(manifest.files.begin(), manifest.files.end(), path,
                       [](const FileEntry& f, std::string_view p) { return f.path.str() < p; });
  if (it == manifest.files.end() || it->path.str() != path) return nullptr;
  return &*it;
}

}  // namespace

Result<std::vector<Problem>> scan(const UpdateContext& ctx, const std::string& dir,
                                  const Manifest& manifest) {
  FileSystem& fs = *ctx.fs;
  std::unordered_map<std::string, Seen> table;
  table.reserve(manifest.files.size());
  // (folder on disk, its folded path relative to dir)
  std::vector<std::pair<std::string, std::string>> stack{{dir, ""}};
  while (!stack.empty()) {
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    if (ctx.cancelled()) return fail(ReleaseError::cancelled());
    // One walk to the folder for all its entries, not one per file.
    auto entries = fs.list_with_info(folder);
    if (!entries) {
      if (entries.error().not_found) continue;
      return fail(ReleaseError::io(diag::kTreeNotListed, entries.error()));
    }
    for (const DirEntryInfo& e : *entries) {
      if (e.name == "." || e.name == "..") continue;
      const std::string key = relative.empty() ? fold(e.name) : relative + "/" + fold(e.name);
      Seen seen;
      if (e.info.kind == FileKind::Directory) {
        stack.emplace_back(path_join(folder, e.name), key);
      } else if (e.info.kind == FileKind::File) {
        seen.plain_file = true;
        seen.size = e.info.size;
      }
      table[key] = seen;
    }
  }
  std::vector<Problem> problems;
  for (const FileEntry& f : manifest.files) {
    auto it = table.find(fold(f.path.str()));
    if (it == table.end()) {
      problems.push_back({f.path.str(), ProblemKind::Missing});
    } else if (!it->second.plain_file) {
      problems.push_back({f.path.str(), ProblemKind::WrongKind});
    } else if (!f.is_mutable && it->second.size != object_length(f)) {
      problems.push_back({f.path.str(), ProblemKind::WrongSize});
    }
  }
  return problems;
}

Result<std::vector<std::string>> fix(const UpdateContext& ctx, const std::string& dir,
                                     const Manifest& manifest,
                                     const std::vector<Problem>& problems) {
  FileSystem& fs = *ctx.fs;
  std::vector<std::string> not_fixed;
  std::set<std::string> placed_in;
  for (const Problem& p : problems) {
    const FileEntry* entry = find_entry(manifest, p.path);
    if (entry == nullptr) continue;
    const ObjectKey key = object_key(*entry);
    if (!object_present(fs, ctx.root, key, object_length(*entry))) {
      not_fixed.push_back(p.path);
      continue;
    }
    auto target = prepare_parents(fs, dir, p.path);
    if (!target) return fail(std::move(target.error()));
    auto info = fs.lookup(*target, /*follow_links=*/false);
    if (info && info->kind != FileKind::Missing) {
      // A real folder is removed as a folder, so a non-empty one stays and is reported.
      auto removed = info->kind == FileKind::Directory ? fs.remove_directory(*target)
                                                       : fs.remove_file(*target);
      if (!removed && !removed.error().not_found) {
        not_fixed.push_back(p.path);
        continue;
      }
    }
    // The repaired tree is in use as it is: a copy goes in only once its bytes are durable.
    if (!place_object(ctx, *entry, object_path(ctx.root, key), *target, CopyFlush::BeforeRename)) {
      not_fixed.push_back(p.path);
      continue;
    }
    // Its folder, and the folders above it that may have been made for it.
    for (std::string f = parent_of(*target); f.size() > dir.size(); f = parent_of(f)) {
      placed_in.insert(f);
    }
    placed_in.insert(dir);
  }
  // A repair that reports success has put its entries on the disk, not only in the cache.
  for (const std::string& folder : placed_in) {
    if (auto synced = fs.sync_directory(folder); !synced) {
      return fail(ReleaseError::io(diag::kRepairedFolderNotSynced, synced.error()));
    }
  }
  return not_fixed;
}

Result<LaunchTarget> check_launch_target(FileSystem& fs, const std::string& dir,
                                         const Manifest& manifest, std::int64_t effective_now,
                                         bool refuse_expired) {
  auto target = safe_join(dir, manifest.launch_exe.str());
  if (!target) return fail(std::move(target.error()));
  const FileEntry* entry = find_entry(manifest, manifest.launch_exe.str());
  if (entry == nullptr) return fail(ReleaseError::invalid(diag::kLaunchFileNotListed));
  auto info = fs.lookup(*target, /*follow_links=*/false);
  if (!info) return fail(ReleaseError::io(diag::kLaunchFileUnseen, info.error()));
  // A launch file that is not there is a failed lookup, not a tampered file: the lookup reports
  // a missing entry as a kind rather than as an error.
  if (info->kind == FileKind::Missing) {
    return fail(ReleaseError::io(diag::kLaunchFileUnseen,
                                 OsError{.not_found = true, .text = "the launch file is missing"}));
  }
  if (info->kind != FileKind::File || (!entry->is_mutable && info->size != object_length(*entry))) {
    return fail(ReleaseError::integrity(diag::kLaunchFileAltered));
  }
  LaunchTarget launch{manifest.package, *target, dir, manifest.version, false};
  auto not_after = parse_timestamp(manifest.not_after);
  if (!not_after) {
    if (refuse_expired) return fail(std::move(not_after.error()));
    launch.expired = true;
  } else if (*not_after < effective_now) {
    if (refuse_expired) return fail(ReleaseError::expired(*not_after, effective_now));
    launch.expired = true;
  }
  return launch;
}

Result<std::vector<Problem>> repair_offline(const UpdateContext& ctx,
                                            const InstalledRelease& installed) {
  auto problems = scan(ctx, installed.dir, installed.manifest);
  if (!problems || problems->empty()) return problems;
  auto not_fixed = fix(ctx, installed.dir, installed.manifest, *problems);
  if (!not_fixed) return fail(std::move(not_fixed.error()));
  return scan(ctx, installed.dir, installed.manifest);
}

Status repair(const UpdateContext& ctx, const InstalledRelease& installed,
              std::int64_t effective_now) {
  const Manifest& m = installed.manifest;
  BuildPlan p = plan(ctx, m);
  // A repair places again only the files found damaged, which are mostly those whose objects it
  // rebuilds: not the whole tree a new version would need.
  p.placed_bytes = p.assemble_bytes;
  ctx.report(PlanTotals{p.download_bytes, p.assemble_bytes});
  if (auto s = check_space(ctx, p); !s) return s;
  if (auto s = build(ctx, m, p); !s) return s;
  auto problems = scan(ctx, installed.dir, m);
  if (!problems) return fail(std::move(problems.error()));
  if (!problems->empty()) {
    auto not_fixed = fix(ctx, installed.dir, m, *problems);
    if (!not_fixed) return fail(std::move(not_fixed.error()));
    if (!not_fixed->empty()) return fail(ReleaseError::busy(diag::kRepairIncomplete));
  }
  auto launch = check_launch_target(*ctx.fs, installed.dir, m, effective_now, ctx.refuse_expired);
  if (!launch) return fail(std::move(launch.error()));
  cleanup_versions(ctx, installed.package, installed.version, ctx.in_use);
  return {};
}

}  // namespace kvn
