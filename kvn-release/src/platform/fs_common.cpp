#include "platform/fs.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>
#include <vector>

namespace kvn {
namespace {

// One removal walk: where it stands below the root it began at, and what stayed.
struct RemovalWalk {
  FileSystem& fs;
  std::vector<std::string>* stayed;
  std::string at;  // '/'-separated below the root; empty at the root

  std::string path_of(const std::string& name) const { return at.empty() ? name : at + "/" + name; }
  // Notes `name` of the folder at hand as staying; 1, the one entry that stays.
  std::uint64_t stays(const std::string& name) const {
    if (stayed != nullptr) stayed->push_back(path_of(name));
    return 1;
  }
};

std::uint64_t remove_entry(RemovalWalk& walk, OpenFolder& parent, const std::string& name,
                           FileKind kind);

// Empties the held `folder`, the entry `name` of the walk's folder at hand; returns how many
// entries stay.
std::uint64_t remove_contents(RemovalWalk& walk, OpenFolder& folder, const std::string& name) {
  auto entries = walk.fs.list_beneath(folder);
  if (!entries) return walk.stays(name);
  const std::string outer = walk.at;
  walk.at = walk.path_of(name);
  std::uint64_t left = 0;
  for (const DirEntry& e : *entries) left += remove_entry(walk, folder, e.name, e.kind);
  walk.at = outer;
  return left;
}

// 0 when the removal of `name` happened or there was nothing left to remove, else 1.
std::uint64_t left_by(const RemovalWalk& walk, const std::string& name, const FsStatus& removed) {
  return removed || removed.error().not_found ? 0 : walk.stays(name);
}

// Removes the entry `name` of `parent`, listed as `kind`, and what it holds when it is a folder.
std::uint64_t remove_entry(RemovalWalk& walk, OpenFolder& parent, const std::string& name,
                           FileKind kind) {
  if (kind == FileKind::Directory) {
    auto child = walk.fs.open_folder_beneath(parent, name);
    if (child) {
      const std::uint64_t left = remove_contents(walk, **child, name);
      // Closed first: Windows removes a folder only once no handle of it is left.
      child->reset();
      if (left != 0) return left;
      if (walk.fs.remove_beneath(parent, name, /*folder=*/true)) return 0;
      // A link put in the emptied folder's place goes as itself, like any link.
    } else if (child.error().not_found) {
      return 0;
    }
    // No folder any more (a link put in its place since the listing, say): it goes as itself.
  }
  return left_by(walk, name, walk.fs.remove_beneath(parent, name, /*folder=*/false));
}

}  // namespace

VolumeTraits traits_of_volume(std::string_view name, bool hard_links) {
  // FAT (12, 16, 32; "vfat" and "msdos" on Linux) keeps a file's size in 32 bits.
  constexpr std::uint64_t kFatLargestFile = 0xFFFFFFFFull;
  VolumeTraits traits{std::string(name), hard_links, UINT64_MAX};
  auto is = [&](std::string_view other) {
    return name.size() == other.size() &&
           std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  const bool fat =
      is("fat") || is("fat12") || is("fat16") || is("fat32") || is("vfat") || is("msdos");
  if (fat || is("exfat")) traits.hard_links = false;
  if (fat) traits.largest_file = kFatLargestFile;
  return traits;
}

std::string FileSystem::stored_spelling(const std::string& path) {
  return path;
}

FsResult<VolumeTraits> FileSystem::volume_traits(const std::string&) {
  return VolumeTraits{};
}

void FileSystem::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

FsStatus FileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  // Links are not followed, so even a dangling link at the destination counts as existing.
  auto there = lookup(to, /*follow_links=*/false);
  if (!there) return std::unexpected(there.error());
  if (there->kind != FileKind::Missing) {
    return std::unexpected(OsError{.already_exists = true, .text = "the destination exists"});
  }
  return rename_replace(from, to);
}

FsResult<std::vector<DirEntryInfo>> FileSystem::list_with_info(const std::string& dir) {
  auto entries = list(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<DirEntryInfo> out;
  out.reserve(entries->size());
  for (DirEntry& e : *entries) {
    auto info = lookup(path_join(dir, e.name), /*follow_links=*/false);
    if (!info) return std::unexpected(info.error());
    // The name is moved out only now, after path_join has read it.
    out.push_back({std::move(e.name), *info});
  }
  return out;
}

FsResult<std::uint64_t> FileSystem::remove_tree_beneath(OpenFolder& root, std::string_view relative,
                                                        std::vector<std::string>* stayed) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    parts.emplace_back(
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Each step of the way is opened inside the one before it; a link there fails the open.
  std::unique_ptr<OpenFolder> held;
  OpenFolder* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_folder_beneath(*at, parts[i]);
    if (!next) {
      if (next.error().not_found) return 0;
      return std::unexpected(next.error());
    }
    held = std::move(*next);
    at = held.get();
  }
  // Taken as a folder first: what is none goes as itself.
  RemovalWalk walk{*this, stayed, {}};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) walk.at = walk.path_of(parts[i]);
  return remove_entry(walk, *at, parts.back(), FileKind::Directory);
}

FsResult<CreatedFile> FileSystem::create_file_read_only(const std::string& path) {
  auto file = create_file(path);
  if (!file) return std::unexpected(file.error());
  return CreatedFile{std::move(*file), false};
}

namespace {

// What a file system without its own batch flush does: each file's write-out started as it is
// closed, all of them flushed by sync_files once closed.
class FlushedByPath final : public FileBatch {
 public:
  explicit FlushedByPath(FileSystem& fs) : fs_(fs) {}
  FsStatus close_written(WritableFile& file) override {
    FsStatus started = file.start_writeout();
    FsStatus closed = file.close();
    return started ? closed : started;
  }
  bool flushes_each() const override { return false; }
  FsStatus sync(std::span<const std::string> paths) override { return fs_.sync_files(paths); }

 private:
  FileSystem& fs_;
};

}  // namespace

FsResult<std::unique_ptr<FileBatch>> FileSystem::begin_file_batch(std::span<const std::string>,
                                                                  std::size_t) {
  return std::make_unique<FlushedByPath>(*this);
}

OsError unsafe_entry_error(int code, std::string text) {
  return OsError{.code = code, .unsafe_entry = true, .text = std::move(text)};
}

std::string path_join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += b;
  return out;
}

std::string parent_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  // "/a" gives "/", where the substr below would give an empty string.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view name_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  // The view points into the caller's characters and must not outlive them; "a/" gives an empty
  // name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kvn
