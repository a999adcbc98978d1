#include "platform/fs.h"

#include <thread>

namespace kvn {

void FileSystem::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

FsStatus FileSystem::rename_no_replace(const std::string& from, const std::string& to) {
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
    out.push_back({std::move(e.name), *info});
  }
  return out;
}

FsResult<CreatedFile> FileSystem::create_file_read_only(const std::string& path) {
  auto file = create_file(path);
  if (!file) return std::unexpected(file.error());
  return CreatedFile{std::move(*file), false};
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
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view name_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kvn
