// The terminal test of progress.h, POSIX form.
#include <unistd.h>

#include "progress.h"

namespace kst {

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace kst
