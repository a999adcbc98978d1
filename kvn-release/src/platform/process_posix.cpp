#include <unistd.h>

#include "platform/process.h"

namespace kvn {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace kvn
