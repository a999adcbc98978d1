/*
 * Runs the fetch on a worker thread through a packaged task, whose future carries the result or a
 * thrown exception back to join(). The source is captured by reference, so it must outlive this
 * object.
 */
#include "net/pointer_fetch.h"

#include "net/net_codes.h"

namespace kvn {

PointerFetch::PointerFetch(ReleaseSource& source, std::string package, std::string channel,
                           std::chrono::milliseconds limit) {
  std::packaged_task<Result<PointerTarget>()> task(
      [&source, package = std::move(package), channel = std::move(channel), limit] {
        return source.fetch_pointer(package, channel, limit);
      });
  // Taken before the move below, which leaves `task` without its shared state.
  result_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

PointerFetch::~PointerFetch() {
  if (thread_.joinable()) thread_.join();
}

Result<PointerTarget> PointerFetch::join() {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (...) {
    return fail(ReleaseError::network(diag::kPointerReadFailed));
  }
}

}  // namespace kvn
