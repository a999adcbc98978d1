#include "install/plan.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "install/install_codes.h"
#include "install/objects_store.h"
#include "install/stored_manifest.h"
#include "manifest/names.h"
#include "platform/utf16.h"

namespace kvn {
namespace {

constexpr std::size_t kMaxPath = 260;
// Room for what the engine puts between the root and a manifest path ("packages", the
// package, a staging or version folder, separators) and for the ".tmp-" names beside files.
constexpr std::size_t kEngineNames = 31;
constexpr std::uint64_t kSpaceHeadroom = 128ull * 1024 * 1024;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A version folder name: decimal, no leading zeros, an unsigned 32-bit value.
std::optional<std::uint32_t> version_of(std::string_view name) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return {};
  std::uint64_t value = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return {};
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return {};
  return static_cast<std::uint32_t>(value);
}

// Package folders (plain folders named by the package-name rule), in ascending byte order.
std::vector<std::string> installed_packages(FileSystem& fs, std::string_view root) {
  std::vector<std::string> packages;
  auto entries = fs.list(path_join(root, "packages"));
  if (!entries) return packages;
  for (DirEntry& e : *entries) {
    if (e.kind == FileKind::Directory && is_slug(e.name)) packages.push_back(std::move(e.name));
  }
  std::ranges::sort(packages);
  return packages;
}

std::optional<std::uint32_t> newest_version(FileSystem& fs, std::string_view root,
                                            std::string_view package) {
  std::optional<std::uint32_t> newest;
  auto entries = fs.list(packages_dir(root, package));
  if (!entries) return newest;
  for (const DirEntry& e : *entries) {
    if (e.kind != FileKind::Directory) continue;
    auto version = version_of(e.name);
    if (version && (!newest || *version > *newest)) newest = version;
  }
  return newest;
}

// Running totals and decisions of one planning pass.
class Planner {
 public:
  Planner(const UpdateContext& ctx, const Manifest& manifest, BuildPlan& out)
      : ctx_(ctx), manifest_(manifest), out_(out) {}

  // Whether the object is whole under objects/. Its folder is looked for in the listing of
  // objects/ taken when planning began, so that a first install, whose objects/ is missing,
  // does not look each of its objects up by its path only to find it missing.
  bool object_there(const ObjectKey& key, std::uint64_t length) {
    if (object_folders_ && !object_folders_->contains(to_hex(key.digest).substr(0, 2))) {
      return false;
    }
    return object_present(*ctx_.fs, ctx_.root, key, length);
  }

  // The decision for a chunk is made once, by the first job that needs it.
  ChunkStep step_for(std::uint32_t index, const ObjectKey& job_key) {
    auto known = decided_.find(index);
    if (known != decided_.end()) return known->second;
    if (!seeds_) seeds_ = SeedIndex::build(ctx_, manifest_);
    ChunkStep step = decide(index, job_key);
    decided_.emplace(index, step);
    return step;
  }

 private:
  // Whether state/chunks holds the chunk's file whole: from the listing taken when planning
  // began, or by a look-up of its path when the folder could not be listed.
  bool chunk_file_whole(const ChunkRef& c) {
    if (!chunk_files_) {
      auto local = ctx_.fs->lookup(chunk_path(ctx_.root, c.sha256), /*follow_links=*/false);
      return local && local->kind == FileKind::File && local->size == c.size;
    }
    auto found = chunk_files_->find(to_hex(c.sha256));
    return found != chunk_files_->end() && found->second == c.size;
  }

  // The folder is listed once, with each entry looked up relative to it, instead of one path
  // walk per chunk. A missing folder holds no chunk files.
  std::optional<std::unordered_map<std::string, std::uint64_t>> list_chunk_files() {
    std::unordered_map<std::string, std::uint64_t> files;
    auto listed = ctx_.fs->list_with_info(chunks_dir(ctx_.root));
    if (!listed) {
      if (listed.error().not_found) return files;
      return std::nullopt;
    }
    for (DirEntryInfo& e : *listed) {
      if (e.info.kind == FileKind::File) files.emplace(std::move(e.name), e.info.size);
    }
    return files;
  }

  // The names in objects/ (none when it is missing); nothing when it could not be listed.
  std::optional<std::unordered_set<std::string>> list_object_folders() {
    auto listed = ctx_.fs->list(objects_dir(ctx_.root));
    if (!listed) {
      if (listed.error().not_found) return std::unordered_set<std::string>{};
      return std::nullopt;
    }
    std::unordered_set<std::string> names;
    for (DirEntry& e : *listed) names.insert(std::move(e.name));
    return names;
  }

  ChunkStep decide(std::uint32_t index, const ObjectKey& job_key) {
    const ChunkRef& c = manifest_.chunks[index];
    if (chunk_file_whole(c)) {
      ++out_.local_chunks;
      return {index, ChunkSource::Local, {}};
    }
    const SeedLocation* seed = seeds_->find(c.sha256);
    if (seed != nullptr && !(seed->key == job_key) &&
        object_there(seed->key, seed->object_length)) {
      ++out_.seed_chunks;
      return {index, ChunkSource::Seed, *seed};
    }
    out_.download_bytes = add_saturating(out_.download_bytes, c.stored);
    return {index, ChunkSource::Download, {}};
  }

  const UpdateContext& ctx_;
  const Manifest& manifest_;
  BuildPlan& out_;
  std::optional<SeedIndex> seeds_;
  std::unordered_map<std::uint32_t, ChunkStep> decided_;
  // Name -> size of the chunk files state/chunks held when planning began; nothing when it could
  // not be listed.
  std::optional<std::unordered_map<std::string, std::uint64_t>> chunk_files_ = list_chunk_files();
  std::optional<std::unordered_set<std::string>> object_folders_ = list_object_folders();
};

}  // namespace

SeedIndex SeedIndex::build(const UpdateContext& ctx, const Manifest& manifest) {
  SeedIndex index;
  for (const std::string& package : installed_packages(*ctx.fs, ctx.root)) {
    auto version = newest_version(*ctx.fs, ctx.root, package);
    if (!version) continue;
    auto documents = read_stored_manifest(ctx, package, *version);
    if (!documents) continue;
    // Seeds are only hints: every chunk read from one is checked against the manifest being
    // installed, so the stored manifest needs no signature check here.
    auto installed = parse_manifest(documents->manifest);
    if (!installed) continue;
    index.add(*installed);
  }
  index.add(manifest);
  return index;
}

const SeedLocation* SeedIndex::find(const Sha256Digest& chunk) const {
  auto it = locations_.find(chunk);
  return it == locations_.end() ? nullptr : &it->second;
}

void SeedIndex::add(const Manifest& manifest) {
  for (const FileEntry& file : manifest.files) {
    const ObjectKey key = object_key(file);
    if (!indexed_.insert(key).second) continue;
    const std::uint64_t length = object_length(file);
    std::uint64_t offset = 0;
    for (std::uint32_t index : file.chunks) {
      if (index >= manifest.chunks.size()) break;
      const ChunkRef& c = manifest.chunks[index];
      locations_.try_emplace(c.sha256, SeedLocation{key, length, offset});
      offset += c.size;
    }
  }
}

std::optional<std::uint64_t> root_room(std::string_view package, const Manifest& manifest) {
  std::size_t longest = utf16_length(manifest.launch_exe.str());
  for (const FileEntry& file : manifest.files) {
    longest = std::max(longest, utf16_length(file.path.str()));
  }
  const std::size_t below_root = utf16_length(package) + longest + kEngineNames;
  if (below_root + 1 >= kMaxPath) return std::nullopt;
  return kMaxPath - 1 - below_root;
}

Status check_path_length(const UpdateContext& ctx, std::string_view package,
                         const Manifest& manifest) {
  const std::optional<std::uint64_t> room = root_room(package, manifest);
  if (room && utf16_length(ctx.root) <= *room) return {};
  // A release too deep for any root gets no figure.
  if (!room) return fail(ReleaseError::invalid(diag::kPathTooLongForRoot));
  return fail(ReleaseError::root_limit(ErrorKind::Invalid, diag::kPathTooLongForRoot, {*room, {}}));
}

Status check_volume_holds(const UpdateContext& ctx, const Manifest& manifest) {
  auto volume = ctx.fs->volume_traits(ctx.root);
  if (!volume) return {};
  for (const FileEntry& file : manifest.files) {
    if (object_length(file) > volume->largest_file) {
      return fail(ReleaseError::root_limit(ErrorKind::Unsupported, diag::kFileTooLargeForVolume,
                                           {volume->largest_file, volume->file_system}));
    }
  }
  return {};
}

BuildPlan plan(const UpdateContext& ctx, const Manifest& manifest) {
  BuildPlan out;
  Planner planner(ctx, manifest, out);
  std::unordered_set<ObjectKey, ObjectKeyHash> seen;
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& file = manifest.files[i];
    out.placed_bytes = add_saturating(out.placed_bytes, object_length(file));
    const ObjectKey key = object_key(file);
    if (!seen.insert(key).second) continue;  // identical files are built once
    if (planner.object_there(key, object_length(file))) {
      ++out.files_present;
      continue;
    }
    FileJob job{i, key, {}};
    job.steps.reserve(file.chunks.size());
    const std::size_t position = out.files.size();
    for (std::uint32_t index : file.chunks) {
      job.steps.push_back(planner.step_for(index, key));
      out.chunk_last_user[index] = position;
    }
    out.assemble_bytes = add_saturating(out.assemble_bytes, object_length(file));
    out.files.push_back(std::move(job));
  }
  return out;
}

Status check_space(const UpdateContext& ctx, const BuildPlan& plan) {
  const std::uint64_t batch = std::min(ctx.batch_budget, plan.assemble_bytes);
  std::uint64_t needed = add_saturating(add_saturating(plan.assemble_bytes, batch), kSpaceHeadroom);
  if (ctx.free_space == nullptr) return {};
  // Where a file cannot have a second name (FAT, exFAT) every file of the tree is placed as a
  // copy of its object, which stays: the tree costs its bytes a second time.
  auto volume = ctx.fs->volume_traits(ctx.root);
  if (volume && !volume->hard_links) needed = add_saturating(needed, plan.placed_bytes);
  const std::optional<std::uint64_t> free = ctx.free_space->free_space(ctx.root);
  if (free && *free < needed) return fail(ReleaseError::disk_space(needed, *free));
  return {};
}

}  // namespace kvn
