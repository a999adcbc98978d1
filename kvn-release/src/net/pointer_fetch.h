// The channel pointer is fetched on a thread of its own while the caller looks at what is
// installed; this joins it and turns an abnormal end into an ordinary error.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "net/release_source.h"

namespace kvn {

class PointerFetch {
 public:
  PointerFetch(ReleaseSource& source, std::string package, std::string channel,
               std::chrono::milliseconds limit);
  ~PointerFetch();
  PointerFetch(const PointerFetch&) = delete;
  PointerFetch& operator=(const PointerFetch&) = delete;

  // Waits for the thread; a thread that ended by a fault gives Network diag::kPointerReadFailed.
  Result<PointerTarget> join();

 private:
  std::future<Result<PointerTarget>> result_;
  std::thread thread_;
};

}  // namespace kvn
