/*
 * Walks the folder with a list of pending folders instead of recursion, each kept with the
 * relative prefix for its entries. The first refused entry or read error ends the scan, so a
 * partial list is never returned. Sorting comes last because directory order is unspecified.
 */
#include "source_tree.h"

#include <algorithm>

#include "shown_name.h"

namespace kst {

ToolResult<std::vector<SourceFile>> scan_source_tree(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return std::unexpected(ToolError::failed(shown_name(path_text(root)) + ": not a folder"));
  }
  std::vector<SourceFile> files;
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& full = it->path();
      std::string rel = prefix + path_text(full.filename());
      // symlink_status looks at the entry itself; status would follow a link and report its
      // target.
      auto st = it->symlink_status(ec);
      if (ec) return std::unexpected(ToolError::failed(io_error(full, ec).display()));
      if (fs::is_symlink(st)) {
        return std::unexpected(
            ToolError::failed("refusing the symbolic link " + shown_name(rel) +
                              " (links are not followed: put the file itself in the folder)"));
      }
      // The prefix grows by one name and a '/' per level. An empty folder leaves no trace in the
      // result.
      if (fs::is_directory(st)) {
        pending.emplace_back(full, rel + "/");
        continue;
      }
      if (!fs::is_regular_file(st)) {
        return std::unexpected(
            ToolError::failed("refusing " + shown_name(rel) + ": not a regular file or folder"));
      }
      std::uint64_t size = fs::file_size(full, ec);
      if (ec) return std::unexpected(ToolError::failed(io_error(full, ec).display()));
      files.push_back({std::move(rel), full, size});
    }
    // An error in opening or advancing also ends the loop, and without this check it would pass
    // for the folder's end.
    if (ec) return std::unexpected(ToolError::failed(io_error(dir, ec).display()));
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace kst
