// Release timestamps: exactly "YYYY-MM-DDTHH:MM:SSZ", years 2020 to 2200, no other spelling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace kvn {

// Seconds since 1970-01-01T00:00:00Z; failure is invalid diag::kTimestampMalformed.
Result<std::int64_t> parse_timestamp(std::string_view text);

// The inverse for the release tool; `seconds` must lie in the accepted years.
std::string format_timestamp(std::int64_t seconds);

}  // namespace kvn
