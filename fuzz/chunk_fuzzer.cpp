// Any bytes as a stored chunk, raw or zstd.
//
// Input layout: one byte whose lowest bit picks the codec (1 = zstd, 0 = raw), the decoded size
// as four bytes little-endian (reduced modulo 4 MiB + 1, the largest chunk a manifest allows),
// the expected SHA-256 (32 bytes), then the stored bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "objects.h"

namespace {

constexpr std::size_t kHeader = 1 + 4 + 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const kvn::Codec codec = (data[0] & 1) != 0 ? kvn::Codec::Zstd : kvn::Codec::Raw;
  const std::uint32_t declared = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 |
                                 std::uint32_t{data[3]} << 16 | std::uint32_t{data[4]} << 24;
  const std::uint32_t chunk_size = declared % (kvn::kChunkMax + 1);
  kvn::Sha256Digest digest;
  std::copy(data + 5, data + kHeader, digest.bytes.begin());
  const kvn::ByteView stored(data + kHeader, size - kHeader);

  auto chunk = kvn::decode_chunk(codec, stored, chunk_size, digest);
  if (!chunk) {
    KST_FUZZ_CHECK(chunk.error().kind() == kvn::ErrorKind::Integrity);
    return 0;
  }
  KST_FUZZ_CHECK(chunk->size() == chunk_size);
  KST_FUZZ_CHECK(kvn::sha256(*chunk) == digest);
  return 0;
}
