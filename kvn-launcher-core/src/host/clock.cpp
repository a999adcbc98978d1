/*
 * Converts Windows file times to Unix seconds, rounding down.
 */
#include "clock.h"

namespace kvn::host {

namespace {
// 1970-01-01 in FILETIME units: 100 ns since 1601-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000ull;
constexpr std::uint64_t kFiletimeUnitsPerSecond = 10'000'000ull;
}  // namespace

std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime) {
  // The subtraction is unsigned and would wrap to a huge time for earlier values.
  if (filetime < kUnixEpochAsFiletime) return 0;
  return (filetime - kUnixEpochAsFiletime) / kFiletimeUnitsPerSecond;
}

}  // namespace kvn::host
