// The first failure of a group of worker threads, handed back to the thread that started them.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "error.h"

namespace kvn {

// Holds the first ReleaseError a worker reported, or an internal fault (an exception such as
// out of memory) that ended a worker; whatever comes later is dropped. A fault wins over an
// error, since the thread that started the workers must raise it again.
class FirstFailure {
 public:
  void record(ReleaseError error) {
    std::lock_guard lock(mu_);
    if (!error_ && !fault_) error_ = std::move(error);
  }
  void record_fault(std::exception_ptr fault) {
    std::lock_guard lock(mu_);
    if (!fault_) fault_ = std::move(fault);
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return error_ || fault_;
  }

  // Only once every worker has ended: rethrows a fault, else returns the error or success.
  Status outcome() {
    if (fault_) std::rethrow_exception(fault_);
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<ReleaseError> error_;
  std::exception_ptr fault_;
};

}  // namespace kvn
