// Chunk decoding: decode_chunk against the plain work it wraps, on the same chunks of about
// 1 MiB of game-like content. For zstd chunks the plain work is ZSTD_decompress into a buffer
// that is already there, then SHA-256 of the result; for raw chunks it is a copy into such a
// buffer, then SHA-256. Goal: decode_chunk within 10% of the plain work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "game_content.h"
#include "objects.h"

namespace {

using kst::bench::ContentKind;

// size and digest describe the decoded content, while stored holds the bytes to decode, compressed
// or raw.
struct Chunk {
  kvn::Bytes stored;
  std::uint32_t size = 0;
  kvn::Sha256Digest digest;
};

// The same contents under one codec setting. Both totals cover one pass over the chunks:
// decoded_bytes is the basis for throughput, and stored_bytes gives the percentage shown in the
// table.
struct ChunkSet {
  std::string name;
  kvn::Codec codec = kvn::Codec::Raw;
  std::vector<Chunk> chunks;
  std::size_t decoded_bytes = 0;
  std::size_t stored_bytes = 0;
};

// 24 chunks of 768 KiB to 1.25 MiB: ten of text, eight of geometry, six of media.
std::vector<kvn::Bytes> make_contents() {
  std::vector<kvn::Bytes> out;
  // The fixed seed gives the same sizes and contents on every run, so results can be compared
  // between runs.
  std::mt19937_64 rng(2026);
  for (int i = 0; i < 24; ++i) {
    const ContentKind kind = i < 10   ? ContentKind::Text
                             : i < 18 ? ContentKind::Geometry
                                      : ContentKind::Media;
    // The remainder is at most 512 KiB - 1, so the largest chunk is one byte short of 1.25 MiB.
    // Drawing the size in its own statement also fixes the order of the two rng() calls.
    const std::size_t size = 768 * 1024 + rng() % (512 * 1024);
    out.push_back(kst::bench::make_game_content(kind, size, rng()));
  }
  return out;
}

// level 0 means raw.
ChunkSet make_set(const std::vector<kvn::Bytes>& contents, int level) {
  ChunkSet set;
  set.codec = level == 0 ? kvn::Codec::Raw : kvn::Codec::Zstd;
  set.name = level == 0 ? "raw" : "zstd-" + std::to_string(level);
  for (const kvn::Bytes& content : contents) {
    Chunk c;
    c.size = static_cast<std::uint32_t>(content.size());
    c.digest = kvn::sha256(content);
    if (level == 0) {
      c.stored = content;
    } else {
      // ZSTD_compressBound is the worst-case output size, so compression cannot run out of room;
      // the buffer is cut to the real length afterwards.
      c.stored.resize(ZSTD_compressBound(content.size()));
      const std::size_t n =
          ZSTD_compress(c.stored.data(), c.stored.size(), content.data(), content.size(), level);
      if (ZSTD_isError(n)) std::abort();
      c.stored.resize(n);
    }
    set.decoded_bytes += c.size;
    set.stored_bytes += c.stored.size();
    set.chunks.push_back(std::move(c));
  }
  return set;
}

// A differing digest returns false for the caller to report, whereas a failure of the hash call
// itself aborts the program.
bool plain_sha256_matches(const std::uint8_t* data, std::size_t size,
                          const kvn::Sha256Digest& digest) {
  kvn::Sha256Digest d;
  unsigned int len = 0;
  if (EVP_Digest(data, size, d.bytes.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return d == digest;
}

void decode_all(benchmark::State& state, const ChunkSet& set) {
  for (auto _ : state) {
    for (const Chunk& c : set.chunks) {
      // The result is created and destroyed inside the timed loop, so whatever its memory costs
      // counts against decode_chunk. plain_all has no such cost in its loop.
      auto out = kvn::decode_chunk(set.codec, c.stored, c.size, c.digest);
      if (!out) state.SkipWithError("decode_chunk failed");
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts decoded bytes, not stored ones, so the rates of raw and compressed sets are comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.decoded_bytes));
}

void plain_all(benchmark::State& state, const ChunkSet& set) {
  // Allocated once, before timing starts. kChunkMax has to be at least every c.size, because the
  // copy below does not check the buffer's length.
  std::vector<std::uint8_t> buffer(kvn::kChunkMax);
  for (auto _ : state) {
    for (const Chunk& c : set.chunks) {
      if (set.codec == kvn::Codec::Zstd) {
        const std::size_t n =
            ZSTD_decompress(buffer.data(), c.size, c.stored.data(), c.stored.size());
        if (ZSTD_isError(n) || n != c.size) state.SkipWithError("ZSTD_decompress failed");
      } else {
        std::memcpy(buffer.data(), c.stored.data(), c.size);
      }
      if (!plain_sha256_matches(buffer.data(), c.size, c.digest)) {
        state.SkipWithError("digest differs");
      }
      // Makes the compiler treat the buffer as read, so the writes into it cannot be dropped.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.decoded_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<kvn::Bytes> contents = make_contents();
  std::vector<ChunkSet> sets;
  // The vector must be complete before the loop below registers benchmarks: their lambdas hold
  // references to its elements, and a later push_back could move them.
  for (int level : {3, 9, 0}) sets.push_back(make_set(contents, level));

  for (const ChunkSet& set : sets) {
    // The name is also the key for reporter.seconds() further down, so both places must build it
    // alike. The title's "fastest of 7" likewise depends on the repetition count here.
    benchmark::RegisterBenchmark(("decode_chunk/" + set.name).c_str(),
                                 [&set](benchmark::State& s) { decode_all(s, set); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7);
    benchmark::RegisterBenchmark(("plain/" + set.name).c_str(),
                                 [&set](benchmark::State& s) { plain_all(s, set); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7);
  }

  kst::bench::CapturingReporter reporter(isatty(STDOUT_FILENO) != 0);
  kst::bench::run_interleaved(argc, argv, reporter);

  char title[160];
  std::snprintf(title, sizeof title,
                "chunk decoding: %zu chunks, %.1f MiB decoded per pass (CPU time, fastest of 7)",
                sets.front().chunks.size(),
                static_cast<double>(sets.front().decoded_bytes) / (1024.0 * 1024.0));
  kst::bench::GoalTable table(title);
  for (const ChunkSet& set : sets) {
    const auto plain = reporter.seconds("plain/" + set.name);
    const auto ours = reporter.seconds("decode_chunk/" + set.name);
    // A filter on the command line can leave out either benchmark, and without both times there is
    // no ratio to show.
    if (!plain || !ours) continue;
    const double bytes = static_cast<double>(set.decoded_bytes);
    char what[96];
    std::snprintf(what, sizeof what, "plain %s (stored %.0f%%)",
                  set.codec == kvn::Codec::Zstd ? ("ZSTD_decompress + SHA-256, " + set.name).c_str()
                                                : "copy + SHA-256, raw",
                  100.0 * static_cast<double>(set.stored_bytes) / bytes);
    table.reference(what, *plain, bytes);
    // With a plain time of 40 ms, decode_chunk may take up to 44 ms.
    table.time_goal("decode_chunk " + set.name, *ours, bytes, *plain, 1.10);
  }
  table.print(stdout);
  benchmark::Shutdown();
  return 0;
}
