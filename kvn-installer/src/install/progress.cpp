/*
 * Folds progress events into one shared state and passes a copy of it to the sink. While report
 * holds the mutex, apply updates the phase and counters and target_fraction turns them into a bar
 * position; download events also refresh the speed. The bar follows one of two scales, chosen by
 * whether the byte total is zero.
 */
#include "install/progress.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "overloaded.h"

namespace kvn::installer {
namespace {

// Speed samples at least this far apart, so that bursts of download events neither divide by
// tiny intervals nor make the figure jump.
constexpr double kMinSampleSeconds = 0.25;
// The new rate weighs 0.3 and the previous speed 0.7: a speed of 10 followed by a rate of 20 gives
// 13.
constexpr double kNewRateWeight = 0.3;

}  // namespace

ProgressAggregator::ProgressAggregator(std::string package, ProgressSink sink, Now now)
    : package_(std::move(package)), sink_(std::move(sink)), now_(std::move(now)) {}

void ProgressAggregator::report(const ProgressEvent& event) {
  ProgressReport snapshot;
  {
    std::lock_guard lock(mu_);
    apply(event);
    double f = target_fraction();
    // Installing can reach 1.0 while Finishing maps to 0.99; taking the maximum keeps the bar from
    // stepping back.
    if (!std::isnan(f)) state_.fraction = std::max(state_.fraction, f);
    snapshot = state_;
  }
  if (sink_) sink_(package_, snapshot);
}

// Runs with mu_ already held by report, so it must not lock it again.
void ProgressAggregator::apply(const ProgressEvent& event) {
  std::visit(Overloaded{
                 [](const CheckStarted&) {},  // these two only ask for a report
                 [](const UpdateStarted&) {},
                 [this](const PlanTotals& e) { state_.bytes_total = e.download_bytes; },
                 [this](const Downloaded& e) {
                   state_.phase = ProgressPhase::Downloading;
                   state_.bytes_done = e.bytes;
                   state_.bytes_total = e.total;
                   // Must follow the bytes_done update, since the rate is measured from that
                   // counter.
                   update_speed();
                 },
                 [this](const Verified& e) {
                   state_.phase = ProgressPhase::Verifying;
                   state_.items_done = e.files;
                   state_.items_total = e.total;
                 },
                 [this](const Placed& e) {
                   state_.phase = ProgressPhase::Installing;
                   state_.items_done = e.entries;
                   state_.items_total = e.total;
                 },
                 [this](const Switching&) { state_.phase = ProgressPhase::Finishing; },
                 [this](const CurrentItem& e) { state_.current_item = e.text; },
             },
             event);
}

void ProgressAggregator::update_speed() {
  MonotonicTime now = now_();
  if (state_.sample_time) {
    double t = std::chrono::duration<double>(now - *state_.sample_time).count();
    // The earlier sample stays as the baseline, so the bytes of skipped events count in the next
    // rate.
    if (t < kMinSampleSeconds) return;
    // If the byte counter went back, the unsigned subtraction would wrap to a huge number; the
    // rate is 0 instead.
    double rate = state_.bytes_done < state_.sample_bytes
                      ? 0.0
                      : static_cast<double>(state_.bytes_done - state_.sample_bytes) / t;
    state_.speed =
        state_.speed == 0 ? rate : kNewRateWeight * rate + (1 - kNewRateWeight) * state_.speed;
  }
  state_.sample_time = now;
  state_.sample_bytes = state_.bytes_done;
}

double ProgressAggregator::target_fraction() const {
  // A phase with no items counts as complete, which also avoids dividing by zero.
  double r = state_.items_total == 0 ? 1.0
                                     : std::min(static_cast<double>(state_.items_done) /
                                                    static_cast<double>(state_.items_total),
                                                1.0);
  if (state_.bytes_total != 0) {
    switch (state_.phase) {
      case ProgressPhase::Preparing:
        return 0;
      case ProgressPhase::Downloading:
        // Downloading fills the first 0.8 of the bar: 30 of 60 bytes give 0.4.
        return 0.8 * std::min(static_cast<double>(state_.bytes_done) /
                                  static_cast<double>(state_.bytes_total),
                              1.0);
      case ProgressPhase::Verifying:
        return 0.8 + 0.1 * r;
      case ProgressPhase::Installing:
        return 0.9 + 0.1 * r;
      case ProgressPhase::Finishing:
        return 0.99;
    }
  }
  switch (state_.phase) {
    case ProgressPhase::Verifying:
      return 0.45 * r;
    case ProgressPhase::Installing:
      // With nothing to download, installing takes the larger share: 5 of 10 entries give 0.725.
      return 0.45 + 0.55 * r;
    case ProgressPhase::Finishing:
      return 0.99;
    default:
      return 0;
  }
}

}  // namespace kvn::installer
