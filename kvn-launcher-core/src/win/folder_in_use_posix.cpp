// The in-use query on POSIX: /proc/<pid>/exe stands in for the process snapshot, realpath for
// the folder's final path. Paths are compared in the same normalized form as on Windows, on
// both sides, so one rule serves both systems.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "folder_in_use.h"

namespace kvn::host {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    // Possibly cut short: try again with more room.
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

bool folder_in_use(const std::string& folder) {
  std::vector<std::string> prefixes{normalize_path_text(folder)};
  if (char* real = ::realpath(folder.c_str(), nullptr); real != nullptr) {
    std::string resolved = normalize_path_text(real);
    std::free(real);
    if (resolved != prefixes.front()) prefixes.push_back(std::move(resolved));
  }
  // The separator keeps a folder "packages" from matching its sibling "packages2".
  for (auto& prefix : prefixes) prefix += '\\';

  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (proc == nullptr) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    // Kernel threads have no executable, other users' processes may not be readable: skipped.
    // A program whose file was deleted while it runs reads as "<path> (deleted)"; the suffix
    // sits at the end, so such a program still counts for the folder it was started from.
    auto exe = read_link(std::string("/proc/") + entry->d_name + "/exe");
    if (!exe) continue;
    const std::string image = normalize_path_text(*exe);
    for (const auto& prefix : prefixes) {
      if (image.starts_with(prefix)) return true;
    }
  }
  return false;
}

}  // namespace kvn::host
