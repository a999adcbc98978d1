/*
 * Prunes an install root in two passes that keep what they cannot judge. sweep clears leftovers of
 * interrupted runs, package folders first, then build files, chunks and temporaries.
 * cleanup_versions retires versions below the current one by renaming each to a trash folder and
 * deleting that, then drops orphaned manifests and collects objects. Collection is mark and sweep:
 * the remaining manifests, installed and seed, fill a set of live keys, and an object file whose
 * name gives a key outside the set is deleted. Retiring versions comes first, so that objects only
 * they used are no longer marked live.
 */
#include "install/cleanup.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "install/fileops.h"
#include "install/layout.h"
#include "install/package_dirs.h"
#include "install/stored_manifest.h"
#include "manifest/manifest.h"
#include "net/http_source.h"

namespace kvn {
namespace {

constexpr std::int64_t kChunkMaxAge = 604800;  // 7 days
constexpr std::uint64_t kMaxSeedManifestFile = 64ull * 1024 * 1024;
constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kTrashPrefix = ".trash-";
constexpr std::string_view kSeedSuffix = ".json.zst";

using LiveSet = std::unordered_set<ObjectKey, ObjectKeyHash>;

// The clock's unsigned value is capped before the cast so that a huge one cannot turn negative.
// Without a clock the result is 0, and no chunk modified at 0 or later then counts as old.
std::int64_t system_now(const UpdateContext& ctx) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  return ctx.clock != nullptr ? static_cast<std::int64_t>(std::min(ctx.clock->now(), kMax)) : 0;
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key an object file name stands for: 64 lower-case hex digits, optionally ".p1" to ".p15".
std::optional<ObjectKey> object_key_of_name(std::string_view name) {
  // The length test comes first and makes both substr calls valid. A name that yields no key
  // belongs to no known object, and collect_objects leaves such a file alone.
  if (name.size() < 64 || !is_lower_hex(name.substr(0, 64))) return std::nullopt;
  std::uint8_t prefix_len = 0;
  std::string_view rest = name.substr(64);
  // A bare digest means prefix length 0. With ".p3" the text "3" is parsed and the length is 3,
  // while ".p0" and ".p16" fall outside the range and give no key.
  if (!rest.empty()) {
    if (!rest.starts_with(".p")) return std::nullopt;
    auto n = parse_version_name(rest.substr(2));
    if (!n || *n < 1 || *n > 15) return std::nullopt;
    prefix_len = static_cast<std::uint8_t>(*n);
  }
  auto digest = digest_from_hex(name.substr(0, 64));
  if (!digest) return std::nullopt;
  return ObjectKey{*digest, prefix_len};
}

// The key pairs the digest with the prefix length, just as object_key_of_name reads it from a file
// name; both must change together or live objects would look unreferenced. Files shared between
// manifests collapse into one entry.
void add_keys(LiveSet& live, const Manifest& manifest) {
  for (const FileEntry& f : manifest.files) {
    live.insert(ObjectKey{f.sha256, static_cast<std::uint8_t>(f.prefix.size())});
  }
}

// The keys of every installed version's stored manifest; nothing when any of them is unknown.
// `known`, when given, is the manifest of `known_version` of `known_package`, already in memory.
bool add_installed(const UpdateContext& ctx, LiveSet& live, std::string_view known_package,
                   std::uint32_t known_version, const Manifest* known) {
  auto packages = list_packages(*ctx.fs, ctx.root);
  if (!packages) return false;
  for (const std::string& package : *packages) {
    auto versions = list_versions(*ctx.fs, ctx.root, package);
    if (!versions) return false;
    for (std::uint32_t v : *versions) {
      if (known != nullptr && package == known_package && v == known_version) {
        add_keys(live, *known);
        continue;
      }
      // One unreadable or unparsable manifest fails the whole call, because its objects could not
      // be told from garbage. The set may be half filled by then, so a caller must not use it
      // after false.
      auto docs = read_stored_manifest(ctx, package, v);
      if (!docs) return false;
      auto manifest = parse_manifest(docs->manifest);
      if (!manifest) return false;
      add_keys(live, *manifest);
    }
  }
  return true;
}

// Seed manifests are only read to keep their objects; their signatures do not matter here.
bool add_seed(const UpdateContext& ctx, LiveSet& live) {
  // The name "x" only serves to form a path; its parent is the folder that holds the seed
  // manifests of all packages.
  const std::string seed_root = parent_of(seed_manifests_dir(ctx.root, "x"));
  auto packages = ctx.fs->list(seed_root);
  // A missing seed folder simply means there are no seeds to protect. Another listing error leaves
  // that open and blocks collection.
  if (!packages && packages.error().not_found) return true;
  if (!packages) return false;
  for (const DirEntry& p : *packages) {
    if (p.kind != FileKind::Directory) continue;
    // A folder with an invalid package name blocks collection instead of being skipped, unlike
    // stray files, which are passed over below.
    if (!check_package_name(p.name)) return false;
    const std::string dir = seed_manifests_dir(ctx.root, p.name);
    auto files = ctx.fs->list(dir);
    if (!files) return false;
    for (const DirEntry& f : *files) {
      std::string_view name = f.name;
      // For "12.json.zst" the part tested as a version is "12". Files of another form are ignored
      // and do not block collection.
      if (!name.ends_with(kSeedSuffix)) continue;
      if (!parse_version_name(name.substr(0, name.size() - kSeedSuffix.size()))) continue;
      auto compressed = ctx.fs->read_file(path_join(dir, name), kMaxSeedManifestFile);
      if (!compressed) return false;
      auto text = decompress_manifest(*compressed);
      if (!text) return false;
      auto manifest = parse_manifest(*text);
      if (!manifest) return false;
      add_keys(live, *manifest);
    }
  }
  return true;
}

// Read-only objects cannot be deleted on every system; the attribute is cleared and the
// deletion tried once more.
FsStatus remove_object(FileSystem& fs, const std::string& path) {
  auto r = fs.remove_file(path);
  if (r || !r.error().permission_denied) return r;
  // If the attribute cannot be cleared, the caller gets the error of the first deletion.
  if (!fs.set_read_only(path, false)) return r;
  return fs.remove_file(path);
}

void collect_objects(const UpdateContext& ctx, std::string_view package, std::uint32_t current,
                     const Manifest* current_manifest, CleanupReport& report) {
  LiveSet live;
  if (!add_installed(ctx, live, package, current, current_manifest) || !add_seed(ctx, live)) {
    return;
  }
  // Set once the live set is complete, so it stays true even if listing the objects then fails.
  report.collected = true;
  const std::string objects = objects_dir(ctx.root);
  auto subdirs = ctx.fs->list(objects);
  if (!subdirs) return;
  for (const DirEntry& sub : *subdirs) {
    if (sub.kind != FileKind::Directory) continue;
    const std::string dir = path_join(objects, sub.name);
    auto files = ctx.fs->list(dir);
    if (!files) continue;
    for (const DirEntry& f : *files) {
      if (f.kind != FileKind::File) continue;
      auto key = object_key_of_name(f.name);
      if (!key) continue;
      if (live.contains(*key)) {
        ++report.objects_kept;
        continue;
      }
      const std::string path = path_join(dir, f.name);
      // The size is taken before the deletion, since it cannot be looked up afterwards.
      auto info = ctx.fs->lookup(path, false);
      auto removed = remove_object(*ctx.fs, path);
      if (!removed && !removed.error().not_found) {
        ++report.objects_failed;
        continue;
      }
      // An object that had already vanished counts as removed but adds nothing to the freed bytes.
      ++report.objects_removed;
      if (removed && info) report.bytes_freed += info->size;
    }
  }
}

void sweep_package(const UpdateContext& ctx, const std::string& package) {
  const std::string dir = packages_dir(ctx.root, package);
  auto entries = ctx.fs->list(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    const std::string path = path_join(dir, e.name);
    std::string_view name = e.name;
    if (name.starts_with(kStagePrefix)) {
      remove_tree(*ctx.fs, path);
      continue;
    }
    if (!name.starts_with(kTrashPrefix)) continue;
    std::string_view rest = name.substr(kTrashPrefix.size());
    // For ".trash-12-ab" the rest is "12-ab" and the version text "12". Without a second dash,
    // find returns npos and the whole rest is tried.
    auto version = parse_version_name(rest.substr(0, rest.find('-')));
    if (version) {
      const std::string version_dir = package_dir(ctx.root, package, *version);
      auto there = ctx.fs->lookup(version_dir, false);
      // Unsure whether the version is there: leave the trash for a later run.
      if (!there) continue;
      // The trash may hold the only copy of this version, so it is moved back. If the move fails
      // the trash stays, because the deletion below is skipped. Of two trash folders for one
      // version, the second finds the restored folder and is deleted.
      if (there->kind == FileKind::Missing) {
        (void)rename_with_retry(*ctx.fs, path, version_dir);
        continue;
      }
    }
    remove_tree(*ctx.fs, path);
  }
}

void sweep_chunks(const UpdateContext& ctx) {
  const std::string dir = chunks_dir(ctx.root);
  auto entries = ctx.fs->list(dir);
  if (!entries) return;
  const std::int64_t now = system_now(ctx);
  for (const DirEntry& e : *entries) {
    const std::string path = path_join(dir, e.name);
    // A temporary is stale whatever its age; other entries must pass the age test.
    bool stale = e.name.find(".tmp-") != std::string::npos;
    if (!stale) {
      // A chunk whose lookup fails is kept. The limit is exclusive: an age of exactly 604800
      // seconds stays, 604801 goes.
      auto info = ctx.fs->lookup(path, false);
      // A time in the future counts as recent.
      stale = info && info->kind != FileKind::Missing && info->modified < now &&
              now - info->modified > kChunkMaxAge;
    }
    if (stale) remove_tree(*ctx.fs, path);
  }
}

// A crash during write_atomic leaves its ".tmp-" sibling behind; under the root lock no write is
// under way, so every such file in the engine's state folders is stale.
void remove_stale_temporaries(const UpdateContext& ctx, const std::string& dir) {
  auto entries = ctx.fs->list(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.kind == FileKind::Directory || e.name.find(".tmp-") == std::string::npos) continue;
    (void)ctx.fs->remove_file(path_join(dir, e.name));
  }
}

// Stored manifests "<package>-<v>.bin" older than `current` whose version folder is gone.
void remove_orphan_manifests(const UpdateContext& ctx, std::string_view package,
                             std::uint32_t current) {
  const std::string dir = stored_manifests_dir(ctx.root);
  auto entries = ctx.fs->list(dir);
  if (!entries) return;
  const std::string prefix = std::string(package) + "-";
  for (const DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix) || !name.ends_with(".bin")) continue;
    // For package "app", "app-7.bin" has 9 characters, and 9 - 4 - 4 leaves the single character
    // "7". The subtraction cannot underflow: the prefix ends in a dash, which ".bin" does not
    // contain, so the two cannot overlap.
    auto v = parse_version_name(name.substr(prefix.size(), name.size() - prefix.size() - 4));
    if (!v || *v >= current) continue;
    auto there = ctx.fs->lookup(package_dir(ctx.root, package, *v), false);
    // The manifest goes only when the folder is known to be missing; add_installed needs it for as
    // long as the version is installed.
    if (!there || there->kind != FileKind::Missing) continue;
    (void)ctx.fs->remove_file(path_join(dir, name));
  }
}

}  // namespace

void sweep(const UpdateContext& ctx) {
  if (auto packages = list_packages(*ctx.fs, ctx.root)) {
    for (const std::string& package : *packages) sweep_package(ctx, package);
  }
  remove_tree(*ctx.fs, build_dir(ctx.root));
  sweep_chunks(ctx);
  remove_stale_temporaries(ctx, state_dir(ctx.root));
  remove_stale_temporaries(ctx, stored_manifests_dir(ctx.root));
}

CleanupReport cleanup_versions(const UpdateContext& ctx, std::string_view package,
                               std::uint32_t current, InUseQuery* in_use,
                               const Manifest* current_manifest) {
  CleanupReport report;
  if (!check_package_name(package)) return report;
  const std::string dir = packages_dir(ctx.root, package);

  // Trash is deleted here without the check for a missing version that sweep_package makes, so
  // sweep must have run earlier in the operation to restore what was needed.
  if (auto entries = ctx.fs->list(dir)) {
    for (const DirEntry& e : *entries) {
      if (e.name.starts_with(kTrashPrefix)) remove_tree(*ctx.fs, path_join(dir, e.name));
    }
  }

  // If the listing fails, no version is retired, but the later steps still run; add_installed
  // lists again and decides for itself whether collection may proceed.
  auto versions = list_versions(*ctx.fs, ctx.root, package);
  for (std::uint32_t v : versions.value_or(std::vector<std::uint32_t>{})) {
    if (v >= current) continue;
    const std::string version_dir = package_dir(ctx.root, package, v);
    if (in_use != nullptr && in_use->folder_in_use(version_dir)) {
      report.kept_versions.push_back(v);
      continue;
    }
    // One attempt only: a folder another program holds stays until a later cleanup.
    const std::string trash = trash_dir(ctx.root, package, v, next_token());
    // A version that cannot be renamed keeps its stored manifest too, so its objects stay live in
    // the collection below.
    if (!ctx.fs->rename_replace(version_dir, trash)) {
      report.kept_versions.push_back(v);
      continue;
    }
    remove_tree(*ctx.fs, trash);
    (void)ctx.fs->remove_file(stored_manifest_path(ctx.root, package, v));
    report.removed_versions.push_back(v);
  }

  remove_orphan_manifests(ctx, package, current);
  collect_objects(ctx, package, current, current_manifest, report);
  // Unlike sweep_chunks, this drops the chunk folder whatever the age of its files, and does so
  // even when no objects were collected.
  remove_tree(*ctx.fs, chunks_dir(ctx.root));
  remove_tree(*ctx.fs, build_dir(ctx.root));
  return report;
}

}  // namespace kvn
