// Free space on POSIX: statvfs's blocks available to unprivileged users, i.e. what the caller
// may fill, not the root-reserved remainder.
#include <sys/statvfs.h>

#include <limits>

#include "free_space.h"
#include "platform/fs.h"

namespace kvn::host {
namespace {

// The folder above `path`, or nothing at the top. Trailing slashes name the same folder.
std::optional<std::string> folder_above(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/" || path == ".") return std::nullopt;
  std::string parent = parent_of(path);
  if (parent.empty()) return std::string(".");  // a relative name lives in the working folder
  return parent;
}

}  // namespace

std::optional<std::uint64_t> free_space(const std::string& path) {
  std::optional<std::string> at = path.empty() ? std::string(".") : path;
  for (; at; at = folder_above(*at)) {
    // Followed, so that a dangling link does not stop the walk; what cannot be looked up
    // counts as not there.
    auto info = FileSystem::native().lookup(*at, true);
    if (!info || info->kind == FileKind::Missing) continue;
    struct statvfs vfs {};
    if (::statvfs(at->c_str(), &vfs) != 0) return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail),
                               static_cast<std::uint64_t>(vfs.f_frsize), &bytes)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
  }
  return std::nullopt;
}

}  // namespace kvn::host
