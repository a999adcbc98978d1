// The clock hook: FILETIME conversion and the system's reading.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "host/clock.h"

namespace kvn::host {
namespace {

constexpr std::uint64_t kEpoch = 116'444'736'000'000'000ull;  // 1970-01-01 as FILETIME

// Pins the edges of the conversion: anything before 1970 gives 0, where a bare unsigned
// subtraction would wrap to a huge number, and part seconds are cut off. FILETIME counts
// 100-nanosecond steps, 10,000,000 to a second, so 9,999,999 steps past the epoch still give 0 and
// one more gives 1.
TEST(ClockTest, FiletimeToUnixSeconds) {
  struct Case {
    std::uint64_t filetime;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {0, 0},                                                   // 1601
      {kEpoch - 1, 0},                                          // just before 1970
      {kEpoch, 0},                                              // 1970 itself
      {kEpoch + 9'999'999, 0},                                  // whole seconds only
      {kEpoch + 10'000'000, 1},                                 //
      {kEpoch + 1'767'225'600ull * 10'000'000, 1'767'225'600},  // 2026-01-01
      {std::numeric_limits<std::uint64_t>::max(),
       (std::numeric_limits<std::uint64_t>::max() - kEpoch) / 10'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_seconds_from_filetime(c.filetime), c.seconds) << c.filetime;
  }
}

// Brackets the reading between two of the standard clock's, since an exact match would fail
// whenever a second ticks over in between. Both bounds are inclusive because all three readings
// usually fall in the same second.
TEST(ClockTest, SystemClockReadsTheSystemTime) {
  SystemClock clock;
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = clock.now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace kvn::host
