#include <time.h>

#include "clock.h"

namespace kvn::host {

std::uint64_t SystemClock::now() {
  timespec ts{};
  // A clock set before 1970 reads as 1970, as the Windows form does; the library never trusts
  // this value alone for expiry.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace kvn::host
