#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/process.h"

namespace kvn {

std::uint64_t current_process_id() {
  return GetCurrentProcessId();
}

}  // namespace kvn
