// Throughput of pack range reads: our release source with 8 threads reading 4 MiB ranges of a
// pack set from the nginx content server, against curl's command line fetching the same ranges
// with 8 parallel transfers, in one run.
//   download_bench BASE_URL CA_PEM PACK_LIST [ROUNDS]
// PACK_LIST holds one "<sha256-hex> <size>" line per pack.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_source.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRange = 4ull * 1024 * 1024;
constexpr int kThreads = 8;

// One slice of a pack, named twice: the digest goes to fetch_range and the hex text into curl's
// URL, so both readers request the same bytes.
struct Range {
  kvn::Sha256Digest pack;
  std::string hex;
  std::uint64_t offset;
  std::uint64_t length;
};

// A file that cannot be opened comes back as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double ours(kvn::HttpReleaseSource& source, const std::vector<Range>& ranges) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Started before the threads exist, so creating them counts, just as starting the curl process
  // counts on the other side.
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      // The atomic counter hands every range to exactly one worker, and a fast worker simply takes
      // more of them. It runs past the end by one per worker that finishes normally.
      for (std::size_t i = next++; i < ranges.size(); i = next++) {
        const Range& r = ranges[i];
        auto bytes = source.pack_reader().fetch_range(r.pack, r.offset, r.length);
        if (!bytes || bytes->size() != r.length) {
          std::cerr << "range failed: " << (bytes ? "short" : bytes.error().display()) << "\n";
          // Stops this worker only; the others drain the remaining ranges. The program exits after
          // the joins, so no thread is still using source or ranges.
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double curl_cli(const std::string& base, const std::string& ca, const std::vector<Range>& ranges,
                const std::string& config) {
  {
    // The inner scope closes the stream, which flushes the configuration to disk before curl reads
    // it.
    std::ofstream cfg(config, std::ios::trunc);
    for (const Range& r : ranges) {
      // HTTP ranges include their last byte, hence the - 1: the first 4 MiB are 0-4194303. The
      // path is appended directly, so base has to end in a slash.
      cfg << "url = \"" << base << "update/packs/" << r.hex.substr(0, 2) << "/" << r.hex
          << ".pack\"\nrange = \"" << r.offset << "-" << (r.offset + r.length - 1)
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  // --fail turns an HTTP error status into a non-zero exit code, so an error page is not timed as
  // a download. The transfer limit is kThreads, to match the number of workers in ours().
  std::string cmd = "curl --silent --show-error --fail --http1.1 --parallel --parallel-max " +
                    std::to_string(kThreads) + " --cacert '" + ca + "' -K '" + config + "'";
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::cerr << "curl failed: " << rc << "\n";
    std::exit(1);
  }
  return seconds;
}

// Sorts its own copy, so the caller's order is kept. v must not be empty; with an even count the
// upper middle value is taken, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: download_bench BASE_URL CA_PEM PACK_LIST [ROUNDS]\n";
    return 2;
  }
  const std::string base = argv[1];
  const std::string ca = argv[2];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<Range> ranges;
  std::uint64_t total = 0;
  std::istringstream list(read_file(argv[3]));
  std::string hex;
  std::uint64_t size;
  while (list >> hex >> size) {
    auto digest = kvn::digest_from_hex(hex);
    if (!digest) return 2;
    // A pack of 10 MiB yields ranges of 4, 4 and 2 MiB; a size of 0 yields none.
    for (std::uint64_t at = 0; at < size; at += kRange) {
      ranges.push_back({*digest, hex, at, std::min(kRange, size - at)});
      total += ranges.back().length;
    }
  }
  auto url = kvn::parse_base_url(base);
  if (!url) {
    std::cerr << url.error().display() << "\n";
    return 2;
  }
  auto roots = std::make_shared<const kvn::RootStore>(kvn::RootStore{read_file(ca)});
  std::vector<double> ours_s, curl_s;
  // The readers alternate, so a slow spell of the machine or server is likelier to touch both.
  // Every round opens a new source, as every curl run is a new process.
  for (int round = 0; round < rounds; ++round) {
    auto source = kvn::open_release_source(*url, "stable", roots);
    ours_s.push_back(ours(**source, ranges));
    curl_s.push_back(curl_cli(base, ca, ranges, std::string(argv[3]) + ".curl"));
  }
  const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
  const double ours_rate = mib / median(ours_s);
  const double curl_rate = mib / median(curl_s);
  // A ratio of rates, so higher is better: 2.0 s for ours against 1.9 s for curl gives 0.95, a
  // PASS.
  const double ratio = ours_rate / curl_rate;
  std::printf("\n== Pack range reads: %zu ranges of 4 MiB, %.0f MiB, %d threads, median of %d\n",
              ranges.size(), mib, kThreads, rounds);
  std::printf("| reader | seconds | MiB/s |\n|---|---|---|\n");
  std::printf("| fetch_range (ours) | %.2f | %.0f |\n", median(ours_s), ours_rate);
  std::printf("| curl --parallel | %.2f | %.0f |\n", median(curl_s), curl_rate);
  std::printf("ratio ours/curl: %.2f, goal >= 0.90: %s\n", ratio, ratio >= 0.9 ? "PASS" : "MISS");
  return 0;
}
