#include <unistd.h>
#include <cerrno>
#include <string>

#include "platform/process.h"

namespace kvn {

std::uint64_t current_process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

std::expected<std::string, OsError> current_executable_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::unexpected(OsError::from_errno(errno));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // may have been cut short: ask again with more room
  }
}

}  // namespace kvn
