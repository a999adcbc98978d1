// Chunk decoding: the one place where stored pack bytes become trusted chunk bytes.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "manifest/manifest.h"

namespace kvn {

// Decodes `stored` (raw or one or more zstd frames) into exactly `size` bytes and checks their
// digest. Never allocates more than `size` bytes of output. Pure and thread-safe.
Result<Bytes> decode_chunk(Codec codec, ByteView stored, std::uint32_t size,
                           const Sha256Digest& digest);

}  // namespace kvn
