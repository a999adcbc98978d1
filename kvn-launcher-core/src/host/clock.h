// The clock hook: the system's time in whole seconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>

#include "update_context.h"

namespace kvn::host {

// Seconds since 1970 for a FILETIME value (100-ns units since 1601); 0 before 1970.
std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime);

class SystemClock : public Clock {
 public:
  std::uint64_t now() override;
};

}  // namespace kvn::host
