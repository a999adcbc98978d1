// The install engine end to end on local disk:
//  1. cold build of a 1 GiB release (large and small files, part compressible) from packs held in
//     memory, against the floor of the same work done plainly on both cores: every chunk decoded,
//     hashed when fetched and again when assembled, written to a chunk file and read back, every
//     file hashed, written and synced once. Goals: at least 0.7x of the floor's throughput, peak
//     heap below 256 MiB.
//  2. the check of an installed, current release of 50000 files (scan and find_installed), and
//     the repair of one missing file in it.
//   engine_bench WORK_DIR
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_summary.h"
#include "game_content.h"
#include "heap_counter.h"
#include "install/build.h"
#include "install/fileops.h"
#include "install/installed.h"
#include "install/layout.h"
#include "install/objects_store.h"
#include "install/plan.h"
#include "install/repair.h"
#include "install/switch.h"
#include "manifest/manifest.h"
#include "objects.h"
#include "test_codes.h"
#include "test_release.h"

namespace {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
using kst::bench::ContentKind;
constexpr std::uint64_t kMiB = 1024 * 1024;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Time stands still, so nothing that asks this clock depends on when the benchmark runs. The
// repair call in main passes the same value.
class FixedClock : public kvn::Clock {
 public:
  std::uint64_t now() override { return 1767225600; }  // 2026-01-01
};

// Returns a copy of its input in both directions, so unprotect gives back exactly what protect
// received and no cipher work enters the timings.
class PlainSealer : public kvn::Sealer {
 public:
  kvn::Result<kvn::Bytes> protect(kvn::ByteView plain) override {
    return kvn::Bytes(plain.begin(), plain.end());
  }
  kvn::Result<kvn::Bytes> unprotect(kvn::ByteView sealed) override {
    return kvn::Bytes(sealed.begin(), sealed.end());
  }
};

// Packs in memory; every range read copies, as a network read would hand over fresh bytes.
class MemoryPacks : public kvn::ReleaseSource, public kvn::PackReader {
 public:
  std::unordered_map<kvn::Sha256Digest, kvn::Bytes, kvn::DigestHash> packs;

  kvn::Result<kvn::Bytes> fetch_range(const kvn::Sha256Digest& pack, std::uint64_t offset,
                                      std::uint64_t length) override {
    // at() throws for an unknown digest, but the range itself is not checked: offset + length must
    // stay within the pack.
    const kvn::Bytes& p = packs.at(pack);
    auto from = p.begin() + static_cast<std::ptrdiff_t>(offset);
    return kvn::Bytes(from, from + static_cast<std::ptrdiff_t>(length));
  }
  kvn::Result<kvn::PointerTarget> fetch_pointer(std::string_view, std::string_view,
                                                std::chrono::milliseconds) override {
    // Pointers and manifests are not served here, because main hands the manifest to plan and
    // build directly.
    return kvn::fail(kvn::ReleaseError::not_found(kvn::test::kNotServed));
  }
  kvn::Result<kvn::ManifestDocuments> fetch_manifest(std::string_view, std::uint32_t) override {
    return kvn::fail(kvn::ReleaseError::not_found(kvn::test::kNotServed));
  }
  kvn::PackReader& pack_reader() override { return *this; }
};

// The manifest names packs by digest and source holds their bytes under the same digests, so the
// two belong together. bytes is the sum of the file sizes, not of the stored sizes.
struct Release {
  kvn::Manifest manifest;
  MemoryPacks source;
  std::uint64_t bytes = 0;
};

// Files of `sizes`, cut into chunks of at most 1 MiB of content of the kinds in turn; chunks are
// compressed at zstd level 3 where that helps and laid into packs of up to 256 MiB.
void make_release(Release& r, const std::vector<std::uint64_t>& sizes, std::uint64_t seed) {
  // Starts from the sample manifest to get its remaining fields, then replaces the packs, chunks
  // and files with generated ones.
  kvn::Manifest& m = r.manifest;
  m = kvn::test::sample_manifest();
  m.version = 1;
  m.release_id = "game-1";
  m.packs.clear();
  m.chunks.clear();
  m.files.clear();
  // A chunk in the making. Its content is first given only a length, then filled and compressed by
  // the workers, and finally moved into a pack and freed.
  struct Piece {
    std::uint32_t file;
    kvn::Bytes content;
    kvn::Bytes stored;
    kvn::Codec codec;
  };
  std::vector<Piece> pieces;
  for (std::uint32_t f = 0; f < sizes.size(); ++f) {
    // A file of 2.5 MiB gets pieces at 0, 1 and 2 MiB. The second half of the condition lets an
    // empty file in once, so that it gets one empty piece, and the break then leaves the loop.
    for (std::uint64_t at = 0; at < sizes[f] || (at == 0 && sizes[f] == 0); at += kMiB) {
      pieces.push_back({f, {}, {}, kvn::Codec::Raw});
      if (sizes[f] == 0) break;
    }
  }
  {
    std::uint64_t at = 0;
    // Matches no file index, so the first piece also counts as the start of a new file.
    std::uint32_t last = ~0u;
    for (Piece& p : pieces) {
      // The offset restarts with every new file, which works because the pieces of a file are
      // adjacent. The 2.5 MiB file gets lengths of 1, 1 and 0.5 MiB.
      if (p.file != last) at = 0;
      last = p.file;
      const std::uint64_t n = std::min<std::uint64_t>(kMiB, sizes[p.file] - at);
      at += n;
      p.content.resize(n);
    }
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // One context per thread, since a ZSTD_CCtx must not be used by two threads at once.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    for (std::size_t i = next++; i < pieces.size(); i = next++) {
      Piece& p = pieces[i];
      // Kind and seed depend on indexes alone, so the content is the same whichever thread takes
      // the piece.
      const auto kind = static_cast<ContentKind>((p.file + i) % 3);
      p.content = kst::bench::make_game_content(kind, p.content.size(), seed * 1000003 + i);
      p.stored.resize(ZSTD_compressBound(p.content.size()));
      const std::size_t z = ZSTD_compressCCtx(cctx, p.stored.data(), p.stored.size(),
                                              p.content.data(), p.content.size(), 3);
      // Compression is kept only if it saves at least one byte. Otherwise the content is stored as
      // it is, under the Raw codec the piece began with.
      if (!ZSTD_isError(z) && z < p.content.size()) {
        p.stored.resize(z);
        p.codec = kvn::Codec::Zstd;
      } else {
        p.stored = p.content;
      }
    }
    ZSTD_freeCCtx(cctx);
  };
  std::thread other(work);
  work();
  other.join();

  kvn::Bytes pack;
  // Seals the pack being filled. Its digest is known only now, but its chunks already refer to it
  // by index: they recorded m.packs.size(), the very slot this push_back fills. The size is read
  // before the bytes are moved away.
  auto close_pack = [&] {
    if (pack.empty()) return;
    const kvn::Sha256Digest digest = kvn::sha256(pack);
    m.packs.push_back({digest, pack.size()});
    r.source.packs[digest] = std::move(pack);
    pack.clear();
  };
  m.files.resize(sizes.size());
  std::vector<kvn::Sha256Hasher> hashers(sizes.size());
  // Runs on one thread and in piece order, because pack offsets and the running file hashes both
  // depend on that order.
  for (Piece& p : pieces) {
    // Must come before the pack index and offset are recorded below, so that a chunk never spans
    // two packs: one that does not fit starts the next pack at offset 0.
    if (pack.size() + p.stored.size() > kvn::kMaxPackSize) close_pack();
    kvn::FileEntry& f = m.files[p.file];
    if (!p.content.empty()) {
      f.chunks.push_back(static_cast<std::uint32_t>(m.chunks.size()));
      // pack.size() is the chunk's offset only until its bytes are appended, so the entry comes
      // first. An empty piece makes no entry, which leaves an empty file with an empty chunk list.
      m.chunks.push_back({kvn::sha256(p.content), static_cast<std::uint32_t>(p.content.size()),
                          static_cast<std::uint32_t>(m.packs.size()), pack.size(),
                          static_cast<std::uint32_t>(p.stored.size()), p.codec});
      pack.insert(pack.end(), p.stored.begin(), p.stored.end());
    }
    hashers[p.file].update(p.content);
    f.size += p.content.size();
    // Swapping with a temporary frees the memory, which clear() need not do. Without it, contents
    // and packs would both be held in full by the end.
    kvn::Bytes().swap(p.content);
    kvn::Bytes().swap(p.stored);
  }
  // The last pack is rarely full, so nothing in the loop would have closed it.
  close_pack();
  for (std::uint32_t f = 0; f < sizes.size(); ++f) {
    char name[64];
    // Spreads the files over 500 directories: number 1234 becomes data/d234/f001234.bin.
    std::snprintf(name, sizeof name, "data/d%03u/f%06u.bin", f % 500, f);
    m.files[f].path = *kvn::check_release_path(f == 0 ? "bin/Kestrune.exe" : name);
    m.files[f].sha256 = std::move(hashers[f]).finish();
    r.bytes += m.files[f].size;
  }
  // Sorting has to wait until here, because the pieces and hashers refer to files by their
  // original index. The chunk table can stay as it is, since every entry carries its own chunk
  // indexes along.
  std::ranges::sort(m.files, {}, [](const kvn::FileEntry& f) { return f.path.str(); });
}

// The context stores pointers to source, clock, sealer and roots, so those objects must outlive
// it.
kvn::UpdateContext context(const std::string& root, MemoryPacks& source, kvn::Clock& clock,
                           kvn::Sealer& sealer, const kvn::TrustRoots* roots) {
  kvn::UpdateContext ctx;
  ctx.root = root;
  ctx.product = "kestrune-client";
  ctx.platform = "windows-x64";
  ctx.channel = "stable";
  ctx.updater_version = 29;
  ctx.source = &source;
  ctx.clock = &clock;
  ctx.sealer = &sealer;
  ctx.trust_roots = roots;
  return ctx;
}

// Ends the whole program on failure, so that no time is reported for a step that did not succeed.
void must(const kvn::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::exit(1);
  }
}

// The floor: what any correct cold build must do with these chunks, on both cores.
double floor_run(const Release& r, const std::string& dir) {
  stdfs::create_directories(dir);
  const kvn::Manifest& m = r.manifest;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The context and both buffers belong to one worker and are reused for every chunk, which
    // keeps allocation out of the floor's inner loop.
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    kvn::Bytes decoded(kvn::kChunkMax);
    kvn::Bytes readback(kvn::kChunkMax);
    // Workers take whole files rather than chunks, so the writes to a file and its hash proceed in
    // chunk order without locking.
    for (std::size_t i = next++; i < m.files.size(); i = next++) {
      const kvn::FileEntry& f = m.files[i];
      const std::string object = dir + "/o" + std::to_string(i);
      const int out = ::open(object.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      kvn::Sha256Hasher file_hash;
      for (std::uint32_t c : f.chunks) {
        const kvn::ChunkRef& chunk = m.chunks[c];
        const kvn::Bytes& pack = r.source.packs.at(m.packs[chunk.pack].sha256);
        const std::uint8_t* stored = pack.data() + chunk.offset;
        if (chunk.codec == kvn::Codec::Zstd) {
          ZSTD_decompressDCtx(dctx, decoded.data(), chunk.size, stored, chunk.stored);
        } else {
          std::memcpy(decoded.data(), stored, chunk.size);
        }
        const kvn::ByteView bytes(decoded.data(), chunk.size);
        (void)kvn::sha256(bytes);
        // The file index keeps the names of the two workers apart, even if two files were to list
        // the same chunk.
        const std::string chunk_file = dir + "/c" + std::to_string(i) + "-" + std::to_string(c);
        int cf = ::open(chunk_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(cf, bytes.data(), bytes.size());
        ::close(cf);
        cf = ::open(chunk_file.c_str(), O_RDONLY);
        (void)!::read(cf, readback.data(), chunk.size);
        ::close(cf);
        ::unlink(chunk_file.c_str());
        // From here on the bytes read back are used, not the decoded ones, so the file is
        // assembled from what went through the chunk file.
        const kvn::ByteView again(readback.data(), chunk.size);
        (void)kvn::sha256(again);
        file_hash.update(again);
        (void)!::write(out, again.data(), again.size());
      }
      ::fsync(out);
      ::close(out);
      (void)std::move(file_hash).finish();
    }
    ZSTD_freeDCtx(dctx);
  };
  const auto start = Steady::now();
  std::thread other(work);
  work();
  other.join();
  // Read before the directory is removed, so cleaning up is not part of the floor.
  const double s = seconds_since(start);
  stdfs::remove_all(dir);
  return s;
}

double engine_run(Release& r, const std::string& root, std::size_t* peak) {
  stdfs::create_directories(root);
  FixedClock clock;
  PlainSealer sealer;
  // Only plan and build run on this context, and it carries no trust roots.
  kvn::UpdateContext ctx = context(root, r.source, clock, sealer, nullptr);
  // Planning falls inside both the timed span and the heap measurement, matching the "plan +
  // build" row in the table.
  const auto start = Steady::now();
  *peak = kst::bench::peak_heap_during([&] {
    const kvn::BuildPlan p = kvn::plan(ctx, r.manifest);
    must(kvn::build(ctx, r.manifest, p), "build");
  });
  // Taken before the tree is removed. Since the root is deleted after every run, the next one is a
  // cold build again.
  const double s = seconds_since(start);
  (void)kvn::remove_tree(kvn::FileSystem::native(), root);  // read-only objects too
  stdfs::remove_all(root);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_bench WORK_DIR\n");
    return 2;
  }
  const std::string work = argv[1];
  // Deletes the given directory with everything in it, here and again at the end, so WORK_DIR must
  // not hold anything worth keeping.
  stdfs::remove_all(work);
  kst::bench::GoalTable table("install engine (local disk)");

  {
    // 1 GiB: seven files of 128 MiB and 2048 of 64 KiB.
    std::vector<std::uint64_t> sizes(7, 128 * kMiB);
    // resize keeps the first seven entries and appends 2048 new ones: 7 x 128 MiB + 2048 x 64 KiB
    // = 896 + 128 = 1024 MiB.
    sizes.resize(7 + 2048, 64 * 1024);
    Release r;
    std::printf("making the 1 GiB release...\n");
    make_release(r, sizes, 1);
    // Starting values far above any real time, so the first round replaces them.
    double floor_s = 1e9, engine_s = 1e9;
    std::size_t peak = 0;
    for (int round = 0; round < 2; ++round) {
      // Floor and engine take turns, and the fastest time of either is kept, but the highest peak.
      // The line printed per round therefore shows the best times so far, not those of that round.
      floor_s = std::min(floor_s, floor_run(r, work + "/floor"));
      std::size_t p = 0;
      engine_s = std::min(engine_s, engine_run(r, work + "/engine", &p));
      peak = std::max(peak, p);
      std::printf("round %d: floor %.2f s, engine %.2f s\n", round + 1, floor_s, engine_s);
    }
    const double bytes = static_cast<double>(r.bytes);
    table.reference("cold build floor (2 cores)", floor_s, bytes);
    // 0.7 of the throughput means 1/0.7 of the time, about 1.43: a floor of 10 s allows the engine
    // about 14.3 s.
    table.time_goal("cold build: plan + build", engine_s, bytes, floor_s, 1.0 / 0.7);
    // With a limit of 1.0 the comparison is strict, so a peak of exactly 256 MiB is a MISS.
    table.memory_goal("cold build peak heap vs 256 MiB", static_cast<double>(peak), 256.0 * kMiB,
                      1.0);
  }

  {
    // 50000 small files, installed through the engine with a signed manifest.
    std::vector<std::uint64_t> sizes(50000);
    // Sizes vary between 512 and 4095 bytes without random numbers: file 0 has 512 and file 1 has
    // 512 + 7919 % 3584 = 1263. Every file thus fits in a single chunk.
    for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = 512 + (i * 7919) % 3584;
    Release r;
    make_release(r, sizes, 2);
    // This exact text, final newline included, is what gets signed, parsed and committed. Changing
    // it after signing would leave the signature covering different bytes.
    const std::string text = std::string(kvn::as_text(kvn::canonical_bytes(r.manifest))) + "\n";
    kvn::test::SigningKey key;
    const kvn::TrustRoots roots = *kvn::parse_trust_roots(key.trust_line());
    const std::string signature = key.signature_document(kvn::as_bytes(text));
    const std::string root = work + "/many";
    stdfs::create_directories(root);
    FixedClock clock;
    PlainSealer sealer;
    kvn::UpdateContext ctx = context(root, r.source, clock, sealer, &roots);
    auto parsed = kvn::parse_manifest(kvn::as_bytes(text));
    if (!parsed) {
      std::fprintf(stderr, "manifest: %s\n", parsed.error().display().c_str());
      return 1;
    }
    // Planned from the parsed text rather than from r.manifest, so build and commit_switch work on
    // the same manifest as the signed document.
    const kvn::BuildPlan p = kvn::plan(ctx, *parsed);
    must(kvn::build(ctx, *parsed, p), "build");
    // The build comes first, then the switch: tx from begin_switch is handed to commit_switch and
    // afterwards to finish_switch.
    auto tx = kvn::begin_switch(ctx, "game", std::nullopt, 1);
    if (!tx) return 1;
    must(kvn::commit_switch(ctx, *tx, kvn::as_bytes(text), kvn::as_bytes(signature), *parsed),
         "commit_switch");
    kvn::finish_switch(ctx, *tx);

    double check_s = 1e9;
    std::optional<kvn::InstalledRelease> installed;
    for (int round = 0; round < 3; ++round) {
      const auto start = Steady::now();
      // Looking up the installed release is timed together with the scan, and the last result
      // stays in installed for the repair below.
      installed = kvn::find_installed(ctx, "game", ctx.expectation());
      auto problems = kvn::scan(ctx, installed->dir, installed->manifest);
      check_s = std::min(check_s, seconds_since(start));
      // A scan that fails or finds a problem ends the program, as the figure is meant for an
      // intact release.
      if (!problems || !problems->empty()) return 1;
    }
    double repair_s = 1e9;
    // make_release sorts by path, so entry 777 in that order is data/d007/f038507.bin, not the
    // file generated as number 777.
    const std::string victim = installed->dir + "/" + installed->manifest.files[777].path.str();
    for (int round = 0; round < 3; ++round) {
      // Removed before the clock starts, so only the repair is timed. The existence check after
      // each round also ensures that the next one has a file to remove.
      stdfs::remove(victim);
      const auto start = Steady::now();
      must(kvn::repair(ctx, *installed, 1767225600), "repair");
      repair_s = std::min(repair_s, seconds_since(start));
      if (!stdfs::exists(victim)) return 1;
    }
    // No byte count applies to these two rows, so 0 is passed and their rate column reads 0 MB/s.
    table.reference("check of 50000 current files", check_s, 0);
    table.reference("repair of 1 of 50000 files", repair_s, 0);
  }
  stdfs::remove_all(work);
  table.print(stdout);
  return 0;
}
