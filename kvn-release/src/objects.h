// Chunk decoding: the one place where stored pack bytes become trusted chunk bytes.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "manifest/manifest.h"

struct ZSTD_DCtx_s;

namespace kvn {

// Decodes chunks with one zstd context, made once: making one clears tens of kilobytes, which
// for a small chunk costs more than decoding it. One per thread.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes `stored` (raw or one or more zstd frames) into exactly `size` bytes and checks their
  // digest. Never allocates more than `size` bytes of output.
  Result<Bytes> decode(Codec codec, ByteView stored, std::uint32_t size,
                       const Sha256Digest& digest);

 private:
  ZSTD_DCtx_s* context_;  // nullptr when it could not be made: every zstd chunk is then broken
};

// decode() with a decoder of its own. Pure and thread-safe.
Result<Bytes> decode_chunk(Codec codec, ByteView stored, std::uint32_t size,
                           const Sha256Digest& digest);

}  // namespace kvn
