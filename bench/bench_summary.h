// The figures a benchmark program ends with: the best time of every benchmark, taken from
// Google Benchmark's runs, and a small table that sets them against their goals.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::bench {

// Prints as the console reporter does and keeps, per benchmark, the CPU time of the fastest
// repetition. The benchmarks are single-threaded; on a machine shared with other work, wall time
// also counts the waits for a core, and the fastest run is the one least disturbed.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CapturingReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  // CPU seconds per iteration of the benchmark registered under `name`.
  std::optional<double> seconds(std::string_view name) const;

 private:
  std::map<std::string, double, std::less<>> best_;
};

// Runs the registered benchmarks that the command line selects, their repetitions in shuffled
// order so that every benchmark sees the same machine, reporting to `reporter`.
void run_interleaved(int argc, char** argv, CapturingReporter& reporter);

class GoalTable {
 public:
  explicit GoalTable(std::string title) : title_(std::move(title)) {}

  // A reference figure: time and throughput, no goal.
  void reference(std::string what, double seconds, double bytes);
  // A time that may be at most `max_ratio` times `reference_seconds`.
  void time_goal(std::string what, double seconds, double bytes, double reference_seconds,
                 double max_ratio);
  // A byte count that must stay below `max_ratio` times `reference_bytes`.
  void memory_goal(std::string what, double bytes, double reference_bytes, double max_ratio);
  // A figure shown for information.
  void memory_note(std::string what, double bytes);

  void print(std::FILE* out) const;
  bool all_met() const;

 private:
  struct Row {
    std::string what;
    std::string amount;
    std::string rate;
    std::string ratio;
    std::string goal;
    std::string result;
  };
  std::string title_;
  std::vector<Row> rows_;
  bool all_met_ = true;
};

}  // namespace kst::bench
