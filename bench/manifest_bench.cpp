// Reading a manifest near the 128 MiB limit: parse_manifest (strict reading, validation and the
// canonical comparison) against RapidJSON's own DOM parse of the same bytes, side by side in one
// run, and the peak heap parse_manifest needs beyond the input.
//
// Goals: parse_manifest takes at most 2x the DOM parse, and its peak heap beyond the input stays
// below the input's size. Peak heap is counted by replacing malloc and its relatives
// (heap_counter.cpp): every block held, at its usable size, from the call's start to its end,
// the returned Manifest included.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "heap_counter.h"
#include "large_manifest.h"
#include "manifest/manifest.h"

namespace {

using kst::bench::peak_heap_during;

constexpr std::size_t kFiles = 100000;
constexpr std::size_t kChunks = 500000;

struct Input {
  kvn::Bytes text;
  std::size_t files = 0;
  std::size_t chunks = 0;
};

kvn::Bytes manifest_text(const kvn::Manifest& m) {
  kvn::Bytes text = kvn::canonical_bytes(m);
  text.push_back('\n');
  return text;
}

// 100000 files and 500000 chunks spell out to just below the limit. Should a change to the
// generator make the text outgrow it, both counts shrink together until it fits again.
Input make_input() {
  Input in;
  in.files = kFiles;
  in.chunks = kChunks;
  for (;;) {
    in.text = manifest_text(kst::bench::make_large_manifest(in.files, in.chunks, 418));
    if (in.text.size() <= kvn::kMaxManifestBytes) break;
    const double scale =
        0.995 * static_cast<double>(kvn::kMaxManifestBytes) / static_cast<double>(in.text.size());
    in.files = static_cast<std::size_t>(static_cast<double>(in.files) * scale);
    in.chunks = static_cast<std::size_t>(static_cast<double>(in.chunks) * scale);
  }
  auto check = kvn::parse_manifest(in.text);
  if (!check) {
    std::fprintf(stderr, "the generated manifest does not read: %s\n",
                 check.error().display().c_str());
    std::exit(1);
  }
  return in;
}

const char* chars(const kvn::Bytes& b) {
  return reinterpret_cast<const char*>(b.data());
}

bool dom_parse(const kvn::Bytes& text) {
  rapidjson::Document doc;
  doc.Parse(chars(text), text.size());
  return !doc.HasParseError();
}

}  // namespace

int main(int argc, char** argv) {
  const Input input = make_input();
  const kvn::Bytes& text = input.text;
  const double bytes = static_cast<double>(text.size());

  // The result is destroyed outside the timed part: freeing it is not reading it, and the DOM
  // is treated the same way.
  benchmark::RegisterBenchmark(
      "parse_manifest",
      [&](benchmark::State& state) {
        std::optional<kvn::Result<kvn::Manifest>> result;
        for (auto _ : state) {
          result.emplace(kvn::parse_manifest(text));
          state.PauseTiming();
          if (!*result) state.SkipWithError("parse_manifest failed");
          result.reset();
          state.ResumeTiming();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(7);
  benchmark::RegisterBenchmark(
      "rapidjson_dom_parse",
      [&](benchmark::State& state) {
        std::optional<rapidjson::Document> doc;
        for (auto _ : state) {
          doc.emplace();
          doc->Parse(chars(text), text.size());
          state.PauseTiming();
          if (doc->HasParseError()) state.SkipWithError("DOM parse failed");
          doc.reset();
          state.ResumeTiming();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(7);

  kst::bench::CapturingReporter reporter(isatty(STDOUT_FILENO) != 0);
  kst::bench::run_interleaved(argc, argv, reporter);

  const std::size_t parse_peak = peak_heap_during([&] {
    auto m = kvn::parse_manifest(text);
    benchmark::DoNotOptimize(m);
  });
  const std::size_t dom_peak = peak_heap_during([&] { benchmark::DoNotOptimize(dom_parse(text)); });

  char title[160];
  std::snprintf(
      title, sizeof title,
      "manifest reading: %.1f MiB of manifest, %zu files, %zu chunks (CPU time, fastest of 7)",
      bytes / (1024.0 * 1024.0), input.files, input.chunks);
  kst::bench::GoalTable table(title);
  const auto dom = reporter.seconds("rapidjson_dom_parse");
  const auto ours = reporter.seconds("parse_manifest");
  if (dom && ours) {
    table.reference("RapidJSON DOM parse", *dom, bytes);
    table.time_goal("parse_manifest", *ours, bytes, *dom, 2.0);
  }
  table.memory_goal("parse_manifest peak heap beyond input", static_cast<double>(parse_peak), bytes,
                    1.0);
  table.memory_note("RapidJSON DOM peak heap (for comparison)", static_cast<double>(dom_peak));
  table.print(stdout);
  std::printf(
      "  peak heap, counted by replacing malloc: %zu bytes in parse_manifest, %zu in the DOM "
      "parse; input %zu bytes\n",
      parse_peak, dom_peak, text.size());
  benchmark::Shutdown();
  return 0;
}
