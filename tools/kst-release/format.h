// Numbers for people: sizes in powers of two with "." as decimal separator.
#pragma once

#include <cstdint>
#include <string>

namespace kst {

// "0 B", "512 B", "1.5 KiB", "12.3 MiB", "2.00 GiB" (three significant digits from KiB on).
std::string human_bytes(std::uint64_t bytes);
// "12.3%" of part in whole; "-" when whole is 0.
std::string percent(std::uint64_t part, std::uint64_t whole);

}  // namespace kst
