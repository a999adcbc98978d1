// Content-defined chunking: FastCDC 2020 (Xia et al., "The Design of Fast Content-Defined
// Chunking for Data Deduplication Based Storage Systems", IEEE TPDS 2020) as the manifest
// declares it: algorithm "fastcdc-2020/kdx1", min 256 KiB, average 1 MiB, max 4 MiB.
//
// "kdx1" fixes every free choice of the algorithm, so that any implementation cuts the same
// bytes at the same places (the cut points decide which chunks an update can reuse):
//
//  * Gear table: 256 64-bit values, kGear[i] = the (i+1)-th output of splitmix64 (Steele, Lea,
//    Flood 2014; the reference constants 0x9e3779b97f4a7c15, 0xbf58476d1ce4e5b9,
//    0x94d049bb133111eb and shifts 30, 27, 31) started from the state
//    kGearSeed = 0x6b64783167656172 (the ASCII bytes "kdx1gear"). The table is computed once,
//    at compile time, from that definition (kGear below); the test pins its first and last
//    entries.
//  * Rolling hash: h = (h << 1) + kGear[byte], modulo 2^64, started at 0 at offset kMin of
//    each chunk (the first kMin bytes of a chunk are skipped, as FastCDC does). Bit k of h
//    depends on the last k + 1 bytes only, so the masks below use the top bits and every cut
//    decision depends on the last 43 or more bytes and nothing earlier.
//  * Normalized chunking, level 2: before offset kAvg a cut needs (h & kMaskS) == 0 with 22 mask
//    bits (bits 42..63), from kAvg on (h & kMaskL) == 0 with 18 mask bits (bits 46..63).
//  * The cut is made after the byte whose hash matched: the chunk is offsets 0 to i inclusive.
//  * A file is cut on its own (chunks never span files). A rest of at most kMin bytes is one
//    chunk; a chunk never exceeds kMax bytes; an empty file has no chunks.
//  * Every byte offset is tested (no two-bytes-per-step shortcut, whose shifted masks would
//    change the cut points).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>

#include "bytes.h"
#include "error.h"
#include "manifest/manifest.h"

namespace kst::cdc {

inline constexpr std::uint32_t kMin = kvn::kChunkMin;              // 256 KiB
inline constexpr std::uint32_t kAvg = kvn::kChunkAvg;              // 1 MiB
inline constexpr std::uint32_t kMax = kvn::kChunkMax;              // 4 MiB
inline constexpr std::uint64_t kGearSeed = 0x6b64783167656172ull;  // "kdx1gear"
inline constexpr std::uint64_t kMaskS = ~std::uint64_t{0} << 42;   // 22 bits: log2(kAvg) + 2
inline constexpr std::uint64_t kMaskL = ~std::uint64_t{0} << 46;   // 18 bits: log2(kAvg) - 2

namespace detail {
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = kGearSeed;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
}  // namespace detail

// The one gear table of the tool.
inline constexpr std::array<std::uint64_t, 256> kGear = detail::make_gear();

// Length of the chunk that starts at data[0]. `data` holds the rest of the file, or at least its
// next kMax bytes; only the first kMax bytes are looked at. Returns 0 only for empty data.
std::size_t cut_point(kvn::ByteView data);

// Cuts a stream into chunks while holding at most 2 * kMax bytes of it.
class ChunkStream {
 public:
  // `name` names the input in I/O errors.
  ChunkStream(std::istream& in, std::string name);
  // The next chunk, valid until the next call; an empty view at the end of the input.
  kvn::Result<kvn::ByteView> next();
  // Bytes delivered in chunks so far.
  std::uint64_t consumed() const { return consumed_; }

 private:
  kvn::Status fill();

  std::istream& in_;
  std::string name_;
  kvn::Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace kst::cdc
