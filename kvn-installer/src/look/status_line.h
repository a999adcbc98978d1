// The status line under the installing screen's progress bar: the percent, then what the install
// is doing, pieces joined by three spaces. For example "45%   12.3 MB / 456 MB   512 KB/s   2 min
// 3 s left" or "%45   Dosyalar kuruluyor…   3 / 10".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "install/progress.h"

namespace kvn::installer {

// What the line is built from: the last progress report's counters and phase, and the
// window's own download speed (bytes per second), absent while it has none.
struct StatusFacts {
  std::uint32_t percent = 0;
  ProgressPhase phase = ProgressPhase::Preparing;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t items_done = 0;
  std::uint64_t items_total = 0;
  std::optional<double> speed;
};

// The bar's whole percent for a progress fraction: clamped to 0..1 and truncated. Not-a-number
// counts as no progress.
std::uint32_t percent_of(double fraction);

// Seconds until `total` bytes at `speed` bytes per second, rounded up and capped at 359999
// (99 h 59 min 59 s); 0 when nothing is left, the cap when the speed is not above 0.
std::uint64_t remaining_seconds(std::uint64_t done, std::uint64_t total, double speed);

// Downloading with a known total shows the sizes, and with a speed also the speed and the time
// left; verifying and installing show their counts when there are items; a speed that is not
// above 0 counts as none.
std::string status_text(const StatusFacts& facts, bool english);

}  // namespace kvn::installer
