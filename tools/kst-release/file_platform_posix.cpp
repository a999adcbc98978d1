// POSIX forms of the two file operations that standard C++ lacks (file_io.h), and the terminal
// test of progress.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"
#include "progress.h"

namespace kst {

kvn::Status sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kvn::fail(io_error(path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return kvn::fail(io_error(path, err));
  return {};
}

kvn::Result<bool> create_file_exclusive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return kvn::fail(io_error(path, errno));
  }
  ::close(fd);
  return true;
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace kst
