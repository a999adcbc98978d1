/*
 * Collects the fastest CPU time per benchmark from Google Benchmark and lays measured figures out
 * in a table with PASS or MISS verdicts. ReportRuns fills best_ while run_interleaved executes the
 * benchmarks, so seconds() has answers only after that call. GoalTable turns numbers into text
 * when a row is added, and print merely pads that text into columns. The two goal methods share
 * all_met_, which can go from true to false but never back.
 */
#include "bench_summary.h"

#include <algorithm>
#include <cstdarg>

namespace kst::bench {
namespace {

// Output longer than 127 characters is cut to fit.
std::string format(const char* pattern, ...) {
  char buf[128];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buf, sizeof buf, pattern, args);
  va_end(args);
  return buf;
}

std::string time_text(double seconds) {
  return seconds >= 1 ? format("%.2f s", seconds) : format("%.1f ms", seconds * 1e3);
}

std::string mib_text(double bytes) {
  return format("%.1f MiB", bytes / (1024.0 * 1024.0));
}

// Throughput in MB/s (10^6 bytes), as zstd and OpenSSL report theirs.
std::string rate_text(double bytes, double seconds) {
  return format("%.0f MB/s", bytes / seconds / 1e6);
}

}  // namespace

void CapturingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // With repetitions, the library also reports aggregates such as mean and median through this
    // call; they must not compete with real runs for the minimum.
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
    // The adjusted CPU time is per iteration in the run's own unit, and the multiplier is units
    // per second: 41.5 ms / 1000 = 0.0415 s.
    const double seconds =
        run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    // The function name leaves out suffixes such as the repetition count, so repetitions share one
    // key: of 42, 40 and 41 ms, 40 ms stays.
    auto [it, fresh] = best_.try_emplace(run.run_name.function_name, seconds);
    if (!fresh) it->second = std::min(it->second, seconds);
  }
  ConsoleReporter::ReportRuns(runs);
}

std::optional<double> CapturingReporter::seconds(std::string_view name) const {
  auto it = best_.find(name);
  if (it == best_.end()) return std::nullopt;
  return it->second;
}

void GoalTable::reference(std::string what, double seconds, double bytes) {
  rows_.push_back({std::move(what), time_text(seconds), rate_text(bytes, seconds), "", "", ""});
}

void GoalTable::time_goal(std::string what, double seconds, double bytes, double reference_seconds,
                          double max_ratio) {
  const double ratio = seconds / reference_seconds;
  // The unrounded ratio decides: 1.104 against a limit of 1.10 prints as 1.10x and is still a
  // MISS.
  const bool met = ratio <= max_ratio;
  all_met_ = all_met_ && met;
  rows_.push_back({std::move(what), time_text(seconds), rate_text(bytes, seconds),
                   format("%.2fx", ratio), format("<= %.2fx", max_ratio), met ? "PASS" : "MISS"});
}

void GoalTable::memory_goal(std::string what, double bytes, double reference_bytes,
                            double max_ratio) {
  const double ratio = bytes / reference_bytes;
  const bool met = ratio < max_ratio;
  all_met_ = all_met_ && met;
  rows_.push_back({std::move(what), mib_text(bytes), "", format("%.2fx", ratio),
                   format("< %.2fx", max_ratio), met ? "PASS" : "MISS"});
}

void GoalTable::memory_note(std::string what, double bytes) {
  rows_.push_back({std::move(what), mib_text(bytes), "", "", "", ""});
}

void GoalTable::print(std::FILE* out) const {
  std::size_t width = 4;
  for (const Row& r : rows_) width = std::max(width, r.what.size());
  const int w = static_cast<int>(width);
  std::fprintf(out, "\n== %s\n", title_.c_str());
  std::fprintf(out, "  %-*s  %11s  %10s  %7s  %9s  %s\n", w, "what", "time/size", "rate", "ratio",
               "goal", "result");
  for (const Row& r : rows_) {
    std::fprintf(out, "  %-*s  %11s  %10s  %7s  %9s  %s\n", w, r.what.c_str(), r.amount.c_str(),
                 r.rate.c_str(), r.ratio.c_str(), r.goal.c_str(), r.result.c_str());
  }
}

void run_interleaved(int argc, char** argv, CapturingReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, so the same flag given on the command line comes later
  // and wins. args points into interleave, which must therefore outlive the parsing.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

bool GoalTable::all_met() const {
  return all_met_;
}

}  // namespace kst::bench
