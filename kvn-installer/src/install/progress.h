// Turns the small progress events of one package's check and update into one consistent
// picture for the window: a phase, a bar fraction that never runs backwards, byte and item
// counters, the item being worked on and a smoothed download speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "update_context.h"

namespace kvn::installer {

enum class ProgressPhase : std::uint8_t {
  Preparing = 0,
  Downloading = 1,
  Verifying = 2,
  Installing = 3,
  Finishing = 4,
};

using MonotonicTime = std::chrono::steady_clock::time_point;

struct ProgressReport {
  std::optional<MonotonicTime> sample_time;
  std::uint64_t sample_bytes = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // 0: nothing to download
  std::uint64_t items_done = 0;
  std::uint64_t items_total = 0;
  std::shared_ptr<const std::string> current_item;
  double fraction = 0;  // 0..1, never decreases within a package
  double speed = 0;     // bytes per second, smoothed
  ProgressPhase phase = ProgressPhase::Preparing;
};

using ProgressSink = std::function<void(const std::string& package, const ProgressReport&)>;

class ProgressAggregator {
 public:
  using Now = std::function<MonotonicTime()>;

  ProgressAggregator(
      std::string package, ProgressSink sink,
      Now now = [] { return std::chrono::steady_clock::now(); });

  // Applies the event and hands the sink a snapshot, outside the lock so that a slow sink never
  // holds up the download workers. Callable from any thread.
  void report(const ProgressEvent& event);

 private:
  void apply(const ProgressEvent& event);
  void update_speed();
  double target_fraction() const;

  const std::string package_;
  const ProgressSink sink_;
  const Now now_;
  std::mutex mu_;
  ProgressReport state_;
};

}  // namespace kvn::installer
