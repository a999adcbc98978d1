#include "install/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace kvn::installer {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::vector<ProgressReport> reports;
  MonotonicTime now{};
  ProgressAggregator aggregator{"game",
                                [this](const std::string& package, const ProgressReport& r) {
                                  EXPECT_EQ(package, "game");
                                  reports.push_back(r);
                                },
                                [this] { return now; }};
  const ProgressReport& send(const ProgressEvent& event) {
    aggregator.report(event);
    return reports.back();
  }
};

TEST(ProgressAggregator, FractionFollowsThePhasesAndNeverFallsBack) {
  Recorder r;
  EXPECT_EQ(r.send(CheckStarted{}).fraction, 0);
  EXPECT_EQ(r.send(PlanTotals{1000, 5000}).bytes_total, 1000u);
  EXPECT_EQ(r.send(PlanTotals{1000, 5000}).phase, ProgressPhase::Preparing);
  EXPECT_DOUBLE_EQ(r.send(Downloaded{500, 1000}).fraction, 0.4);
  EXPECT_EQ(r.reports.back().phase, ProgressPhase::Downloading);
  // A restarted download reports fewer bytes: the bar stays where it was.
  EXPECT_DOUBLE_EQ(r.send(Downloaded{100, 1000}).fraction, 0.4);
  EXPECT_DOUBLE_EQ(r.send(Downloaded{5000, 1000}).fraction, 0.8);  // capped at the download's share
  EXPECT_DOUBLE_EQ(r.send(Verified{1, 2}).fraction, 0.85);
  EXPECT_EQ(r.reports.back().phase, ProgressPhase::Verifying);
  EXPECT_DOUBLE_EQ(r.send(Placed{1, 4}).fraction, 0.925);
  EXPECT_DOUBLE_EQ(r.send(Switching{}).fraction, 0.99);
  EXPECT_EQ(r.reports.back().phase, ProgressPhase::Finishing);
  for (std::size_t k = 1; k < r.reports.size(); ++k)
    EXPECT_GE(r.reports[k].fraction, r.reports[k - 1].fraction);
}

TEST(ProgressAggregator, NothingToDownloadSplitsTheBarBetweenVerifyingAndInstalling) {
  struct Case {
    ProgressEvent event;
    double fraction;
  };
  const std::vector<Case> cases{
      {Verified{0, 10}, 0.0},   {Verified{5, 10}, 0.225},
      {Verified{10, 10}, 0.45}, {Verified{3, 0}, 0.45},  // no items counts as complete
      {Placed{0, 10}, 0.45},    {Placed{10, 10}, 1.0},
      {Placed{20, 10}, 1.0},    {Downloaded{0, 0}, 0.0}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Recorder r;
    EXPECT_DOUBLE_EQ(r.send(cases[k].event).fraction, cases[k].fraction) << "case " << k;
  }
}

TEST(ProgressAggregator, SpeedIsSampledAtMostEveryQuarterSecondAndSmoothed) {
  Recorder r;
  r.send(Downloaded{0, 10000});  // the first sample only sets the sample point
  EXPECT_EQ(r.reports.back().speed, 0);
  ASSERT_TRUE(r.reports.back().sample_time.has_value());

  r.now += 100ms;  // too soon: counters move, the sample point does not
  const ProgressReport& soon = r.send(Downloaded{400, 10000});
  EXPECT_EQ(soon.bytes_done, 400u);
  EXPECT_EQ(soon.sample_bytes, 0u);
  EXPECT_EQ(soon.speed, 0);

  r.now += 400ms;  // 0.5 s after the sample: 1000 bytes/s, taken as it is the first rate
  EXPECT_DOUBLE_EQ(r.send(Downloaded{500, 10000}).speed, 1000);
  EXPECT_EQ(r.reports.back().sample_bytes, 500u);

  r.now += 1s;  // 3000 bytes/s, weighted 0.3 against the old 1000
  EXPECT_DOUBLE_EQ(r.send(Downloaded{3500, 10000}).speed, 0.3 * 3000 + 0.7 * 1000);

  r.now += 1s;  // fewer bytes than at the last sample: the rate is 0 and pulls the speed down
  EXPECT_DOUBLE_EQ(r.send(Downloaded{100, 10000}).speed, 0.7 * (0.3 * 3000 + 0.7 * 1000));
}

TEST(ProgressAggregator, CurrentItemIsSharedNotCopied) {
  Recorder r;
  auto item = std::make_shared<const std::string>("data/maps/arena.pak");
  r.send(CurrentItem{item});
  EXPECT_EQ(r.reports.back().current_item.get(), item.get());
  r.send(Verified{1, 2});  // later events keep it
  EXPECT_EQ(r.reports.back().current_item.get(), item.get());
}

// Download workers report at once; the sink runs outside the lock, so calls may overlap, but
// every report the sink gets is a whole snapshot.
TEST(ProgressAggregator, ConcurrentReportersSeeConsistentSnapshots) {
  std::atomic<int> calls{0};
  std::atomic<bool> torn{false};
  ProgressAggregator aggregator("game", [&](const std::string&, const ProgressReport& r) {
    calls.fetch_add(1);
    if (r.bytes_total != 1'000'000 || r.bytes_done > r.bytes_total) torn = true;
  });
  aggregator.report(PlanTotals{1'000'000, 0});
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint64_t k = 1; k <= 500; ++k) {
        aggregator.report(Downloaded{(k * 4 + w) * 400, 1'000'000});
        if (k % 50 == 0)
          aggregator.report(
              CurrentItem{std::make_shared<const std::string>("file " + std::to_string(k))});
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(calls.load(), 1 + 4 * 510);
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace kvn::installer
