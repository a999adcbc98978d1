/*
 * Reads the Windows system time as Unix seconds.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "clock.h"

namespace kvn::host {

std::uint64_t SystemClock::now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  // Widened before the shift, since 32 bits cannot be shifted by 32.
  const std::uint64_t value =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return unix_seconds_from_filetime(value);
}

}  // namespace kvn::host
