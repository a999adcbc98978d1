/*
 * Lists the package and version folders found on disk, filtering directory entries by kind and
 * name and returning them sorted. Both listings turn a missing folder into an empty result and
 * pass other errors on.
 */
#include "install/package_dirs.h"

#include <algorithm>
#include <limits>

#include "install/layout.h"

namespace kvn {

std::optional<std::uint32_t> parse_version_name(std::string_view name) {
  // Ten digits are enough for 4294967295, and the cap keeps the 64-bit sum below from overflowing.
  if (name.empty() || name.size() > 10) return std::nullopt;
  // "0" passes but "07" does not, so two folder names never stand for one version.
  if (name.size() > 1 && name.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967296 also has ten digits, so the length check alone would let it through to wrap to 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

FsResult<std::vector<std::string>> list_packages(FileSystem& fs, std::string_view root) {
  std::vector<std::string> out;
  auto entries = fs.list(path_join(root, "packages"));
  if (!entries && entries.error().not_found) return out;
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.kind != FileKind::Directory || !check_package_name(e.name)) continue;
    out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

FsResult<std::vector<std::uint32_t>> list_versions(FileSystem& fs, std::string_view root,
                                                   std::string_view package) {
  std::vector<std::uint32_t> out;
  auto entries = fs.list(packages_dir(root, package));
  if (!entries && entries.error().not_found) return out;
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.kind != FileKind::Directory) continue;
    if (auto v = parse_version_name(e.name)) out.push_back(*v);
  }
  // Sorted as numbers, 9 comes before 10; as text, "10" would come first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kvn
