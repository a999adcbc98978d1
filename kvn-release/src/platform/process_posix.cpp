#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>

#include "platform/process.h"

namespace kvn {

std::uint64_t current_process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

bool process_running(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(INT32_MAX)) return false;
  // EPERM: it exists, under another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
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
