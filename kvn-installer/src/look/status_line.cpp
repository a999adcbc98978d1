/*
 * Turns progress counters into the text under the bar. percent_of and remaining_seconds reduce
 * doubles and byte counts to bounded integers, and status_text joins the pieces, with number
 * formats and phase names coming from the neighbouring files. Nothing here keeps state between
 * calls.
 */
#include "look/status_line.h"

#include <algorithm>
#include <cmath>

#include "look/formats.h"
#include "look/texts.h"

namespace kvn::installer {
namespace {

constexpr std::uint64_t kRemainingCap = 359999;
constexpr const char* kGap = "   ";

}  // namespace

std::uint32_t percent_of(double fraction) {
  if (!(fraction > 0)) return 0;  // also not-a-number
  // Truncation keeps the figure from running ahead: 0.459 gives 45 and 0.999 gives 99.
  const double percent = std::min(fraction, 1.0) * 100;
  return static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0));
}

std::uint64_t remaining_seconds(std::uint64_t done, std::uint64_t total, double speed) {
  // Must come before the subtraction below, which would wrap around when done exceeds total.
  if (total <= done) return 0;
  if (!(speed > 0)) return kRemainingCap;
  // A rate too small to finish within the cap reads as the cap; comparing before converting keeps
  // the conversion in range.
  const double seconds = std::ceil(static_cast<double>(total - done) / speed);
  // With 1000 bytes left at 300 bytes per second, 3.33 has become 4 here. The negated test also
  // sends an infinite quotient to the cap.
  if (!(seconds < static_cast<double>(kRemainingCap))) return kRemainingCap;
  return static_cast<std::uint64_t>(seconds);
}

std::string status_text(const StatusFacts& facts, bool english) {
  std::string line = percent_text(facts.percent, english);
  line += kGap;
  // A download of unknown size falls through to the phase text below.
  if (facts.phase == ProgressPhase::Downloading && facts.bytes_total > 0) {
    line += size_text(std::min(facts.bytes_done, facts.bytes_total));
    line += " / ";
    line += size_text(facts.bytes_total);
    if (facts.speed && *facts.speed > 0) {
      line += kGap;
      line += speed_text(*facts.speed);
      line += kGap;
      line += remaining_text(remaining_seconds(facts.bytes_done, facts.bytes_total, *facts.speed),
                             english);
    }
    return line;
  }
  line += phase_text(facts.phase, english);
  if ((facts.phase == ProgressPhase::Verifying || facts.phase == ProgressPhase::Installing) &&
      facts.items_total > 0) {
    line += kGap;
    line += count_text(std::min(facts.items_done, facts.items_total), facts.items_total);
  }
  return line;
}

}  // namespace kvn::installer
