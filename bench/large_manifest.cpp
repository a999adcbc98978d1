/*
 * Builds a manifest from two counts and a seed: it first decides how many chunks each file gets,
 * then makes sorted paths, then walks the files in order, cutting chunks and laying them end to
 * end in packs. Chunks, files and packs refer to each other by index, so they are appended in
 * step. One random generator feeds every choice, so adding or reordering a draw changes everything
 * generated after it.
 */
#include "large_manifest.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "manifest_head.h"

namespace kst::bench {
namespace {

// Hashes a label such as "chunk0" in place of real content, which gives repeatable digests that
// differ from entry to entry.
kvn::Sha256Digest digest_of(std::string_view tag, std::uint64_t n) {
  std::string text(tag);
  text += std::to_string(n);
  return kvn::sha256(text);
}

kvn::ReleasePath path(std::string_view text) {
  auto p = kvn::check_release_path(text);
  if (!p) throw std::logic_error("generated an invalid path: " + std::string(text));
  return *p;
}

// File names as a game ships them: a few top folders, zones and kinds below them.
std::string file_path(std::size_t n, std::mt19937_64& rng) {
  static constexpr const char* kTop[] = {"Audio", "Maps", "Models", "Scripts", "Textures", "UI"};
  static constexpr const char* kExt[] = {".pak", ".bnk", ".mdl", ".lua", ".dds", ".json"};
  const std::size_t top = rng() % 6;
  char buf[96];
  // The full n in the name keeps paths distinct although zones repeat: n = 175 with top = 1 gives
  // Data/Maps/zone_002/asset_000175.bnk.
  std::snprintf(buf, sizeof buf, "Data/%s/zone_%03zu/%s_%06zu%s", kTop[top], n % 173,
                top == 3 ? "script" : "asset", n, kExt[top]);
  return buf;
}

}  // namespace

kvn::Manifest make_large_manifest(std::size_t file_count, std::size_t chunk_count,
                                  std::uint64_t seed) {
  if (file_count < 2 || chunk_count < file_count) throw std::invalid_argument("too few chunks");
  std::mt19937_64 rng(seed);
  kvn::Manifest m = kvn::test::manifest_head(418);
  m.label = "season-7";
  m.created_utc = "2026-05-04T12:00:00Z";
  m.not_after = "2027-05-04T12:00:00Z";
  m.native_build = "7.2.0+b4180";
  m.content_version = "2026.05.04-1";
  m.launch_exe = path("Bin/Kestrune.exe");

  // Every file gets one chunk; the rest go mostly to a few large files, as in a game where
  // most files are small and a few archives hold most of the bytes.
  std::vector<std::uint32_t> per_file(file_count, 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t extra = chunk_count - file_count; extra > 0; --extra) {
    const double u = unit(rng);
    // Cubing u crowds the low indices: u = 0.5 gives 0.125, so half of the extra chunks land in
    // the first eighth of the files. The min keeps a product rounded up to file_count in range.
    per_file[std::min(file_count - 1, static_cast<std::size_t>(file_count * u * u * u))] += 1;
  }
  // Index 0, the likeliest to be largest, stays put; sorting puts Bin/ before Data/, so the launch
  // executable gets that count.
  std::shuffle(per_file.begin() + 1, per_file.end(), rng);

  std::vector<std::string> paths;
  paths.reserve(file_count);
  paths.push_back("Bin/Kestrune.exe");
  for (std::size_t i = 1; i < file_count; ++i) paths.push_back(file_path(i, rng));
  std::sort(paths.begin(), paths.end());

  std::uniform_int_distribution<std::uint32_t> small(1, kvn::kChunkMin);
  std::uniform_int_distribution<std::uint32_t> cut(kvn::kChunkMin, 2 * kvn::kChunkAvg);
  std::uniform_int_distribution<std::uint32_t> big(2 * kvn::kChunkAvg, kvn::kChunkMax);
  std::uint64_t pack_fill = 0;
  auto start_pack = [&] {
    m.packs.push_back({digest_of("pack", m.packs.size()), 0});
    pack_fill = 0;
  };
  start_pack();

  m.chunks.reserve(chunk_count);
  m.files.reserve(file_count);
  for (std::size_t f = 0; f < file_count; ++f) {
    kvn::FileEntry file;
    file.path = path(paths[f]);
    file.sha256 = digest_of("file", f);
    for (std::uint32_t k = 0; k < per_file[f]; ++k) {
      kvn::ChunkRef c;
      c.sha256 = digest_of("chunk", m.chunks.size());
      c.size = per_file[f] == 1 ? small(rng) : (rng() % 8 == 0 ? big(rng) : cut(rng));
      // A fifth is media that zstd cannot shrink and is stored raw.
      const auto packed = static_cast<std::uint32_t>(c.size * (0.25 + 0.7 * unit(rng)));
      // A one-byte chunk scaled by less than 1 truncates to 0, and is then stored raw rather than
      // empty.
      if (rng() % 5 == 0 || packed == 0) {
        c.codec = kvn::Codec::Raw;
        c.stored = c.size;
      } else {
        c.codec = kvn::Codec::Zstd;
        c.stored = packed;
      }
      // Checked before the chunk is placed, so no chunk spans two packs; one that fills a pack
      // exactly still fits.
      if (pack_fill + c.stored > kvn::kMaxPackSize) start_pack();
      c.pack = static_cast<std::uint32_t>(m.packs.size() - 1);
      c.offset = pack_fill;
      pack_fill += c.stored;
      // Updated with each chunk, so the last pack needs no closing step.
      m.packs.back().size = pack_fill;
      file.size += c.size;
      // The index is taken before the push, while the size still equals the new chunk's position.
      file.chunks.push_back(static_cast<std::uint32_t>(m.chunks.size()));
      m.chunks.push_back(c);
    }
    if (f % 997 == 5) file.prefix_hex = "4b53540001";  // a header the launcher checks
    if (paths[f].ends_with(".json") && f % 7 == 0) file.is_mutable = true;
    m.files.push_back(std::move(file));
  }
  return m;
}

}  // namespace kst::bench
