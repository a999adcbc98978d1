/*
 * Turns progress numbers into short display texts, with units in steps of 1024 and the wording
 * chosen by the language flag. Sizes and speeds share one locale-independent formatter; the rest
 * is integer arithmetic.
 */
#include "look/formats.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kvn::installer {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Fixed notation with `decimals` digits after the point, correctly rounded from the double;
// to_chars never consults the locale, so the separator stays "." everywhere.
std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, and the callers ask for at most two after
  // it.
  char buffer[400];  // room for the largest double in fixed notation
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc{}) return "0";
  return std::string(buffer, end);
}

}  // namespace

std::string percent_text(std::uint32_t percent, bool english) {
  const std::string number = std::to_string(percent);
  return english ? number + "%" : "%" + number;
}

std::string size_text(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  // The unit is chosen from the exact byte count, before rounding: one byte under 100 MiB reads
  // "100.0 MB", 100 MiB itself "100 MB", and 1.5 GiB "1.50 GB".
  if (bytes < 100 * kMiB) return fixed(value / kMiB, 1) + " MB";
  if (bytes < kGiB) return fixed(value / kMiB, 0) + " MB";
  return fixed(value / kGiB, 2) + " GB";
}

std::string speed_text(double bytes_per_second) {
  // NaN compares false with everything, so the sign test alone would let it through.
  if (!std::isfinite(bytes_per_second) || bytes_per_second <= 0) return "0 KB/s";
  if (bytes_per_second < static_cast<double>(kMiB)) {
    return fixed(bytes_per_second / kKiB, 0) + " KB/s";
  }
  return fixed(bytes_per_second / kMiB, 1) + " MB/s";
}

std::string remaining_text(std::uint64_t seconds, bool english) {
  const std::string h = std::to_string(seconds / 3600);
  // Whole units are cut off, not rounded: 3725 seconds give h = 1, m = 2 and s = 5, shown as "1 h
  // 2 min left" without the seconds.
  const std::string m = std::to_string(seconds % 3600 / 60);
  const std::string s = std::to_string(seconds % 60);
  if (seconds < 60) return english ? s + " s left" : s + " sn kaldı";
  if (seconds < 3600) {
    return english ? m + " min " + s + " s left" : m + " dk " + s + " sn kaldı";
  }
  return english ? h + " h " + m + " min left" : h + " sa " + m + " dk kaldı";
}

std::string count_text(std::uint64_t done, std::uint64_t total) {
  return std::to_string(done) + " / " + std::to_string(total);
}

}  // namespace kvn::installer
