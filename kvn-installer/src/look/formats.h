// Numbers as the installer window writes them: percentages, sizes and speeds in powers of two
// (1 MB = 1,048,576 bytes) with "." as the decimal separator in both languages, and remaining
// times. Decimal values are the double quotient rounded to the nearest at the digit shown.
#pragma once

#include <cstdint>
#include <string>

namespace kvn::installer {

// "%45" in Turkish, "45%" in English.
std::string percent_text(std::uint32_t percent, bool english);

// Below 100 MB one decimal ("12.3 MB"), then whole megabytes ("456 MB"), from 1 GB on two
// decimals ("1.00 GB"). The suffixes are alike in both languages.
std::string size_text(std::uint64_t bytes);

// Below 1 MB/s whole kilobytes ("512 KB/s"), from 1 MB/s on one decimal ("1.0 MB/s"). A speed
// that is not a positive finite number has nothing to show and reads as "0 KB/s".
std::string speed_text(double bytes_per_second);

// "59 s left", "1 min 0 s left", "1 h 0 min left" and their Turkish forms; the caller caps the
// seconds (the window at 99 h 59 min), this writes whatever it is given.
std::string remaining_text(std::uint64_t seconds, bool english);

// "3 / 10".
std::string count_text(std::uint64_t done, std::uint64_t total);

}  // namespace kvn::installer
