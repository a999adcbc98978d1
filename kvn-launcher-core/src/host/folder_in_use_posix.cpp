// The in-use query on POSIX: /proc/<pid>/exe stands in for the process snapshot, realpath for
// the folder's final path. Paths are compared in the same normalized form as on Windows, on
// both sides, so one rule serves both systems.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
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

// The path as given and, when it differs, its final path, both normalized.
std::vector<std::string> spellings_of(const std::string& path) {
  std::vector<std::string> spellings{normalize_path_text(path)};
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    std::string resolved = normalize_path_text(real);
    std::free(real);
    if (resolved != spellings.front()) spellings.push_back(std::move(resolved));
  }
  return spellings;
}

// Whether `matches` holds for the normalized executable path of some process.
template <typename Match>
bool any_process_image(const Match& matches) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (proc == nullptr) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    // Kernel threads have no executable, other users' processes may not be readable: skipped.
    auto exe = read_link(std::string("/proc/") + entry->d_name + "/exe");
    if (!exe) continue;
    if (matches(normalize_path_text(*exe))) return true;
  }
  return false;
}

// A program whose file was deleted or replaced while it runs reads as "<path> (deleted)".
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

bool folder_in_use(const std::string& folder) {
  std::vector<std::string> prefixes = spellings_of(folder);
  // The separator keeps a folder "packages" from matching its sibling "packages2".
  for (auto& prefix : prefixes) prefix += '\\';
  // The deleted mark sits at the end, so such a program still counts for the folder it was
  // started from.
  return any_process_image([&](const std::string& image) {
    for (const auto& prefix : prefixes) {
      if (image.starts_with(prefix)) return true;
    }
    return false;
  });
}

bool program_in_use(const std::string& program) {
  const std::vector<std::string> files = spellings_of(program);
  return any_process_image([&](const std::string& image) {
    for (const auto& file : files) {
      if (image == file || image == file + std::string(kDeleted)) return true;
    }
    return false;
  });
}

}  // namespace kvn::host
