/*
 * Turns stored bytes into chunk bytes by copying or by zstd, and returns them only once both
 * length and SHA-256 match. The context is reused between calls, so calls on one decoder must not
 * overlap.
 */
#include "objects.h"

#include <zstd.h>

#include "diag_codes.h"

namespace kvn {

ChunkDecoder::ChunkDecoder() : context_(ZSTD_createDCtx()) {}

ChunkDecoder::~ChunkDecoder() {
  ZSTD_freeDCtx(context_);
}

Result<Bytes> ChunkDecoder::decode(Codec codec, ByteView stored, std::uint32_t size,
                                   const Sha256Digest& digest) {
  auto wrong = [] { return fail(ReleaseError::integrity(diag::kChunkDigestMismatch)); };
  auto broken = [] { return fail(ReleaseError::integrity(diag::kZstdChunkBroken)); };
  Bytes out;
  if (codec == Codec::Raw) {
    if (stored.size() != size) return wrong();
    out.assign(stored.begin(), stored.end());
  } else {
    // Clears whatever an earlier chunk, perhaps one that failed midway, left in the context.
    if (context_ == nullptr ||
        ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_refDDict(context_, nullptr))) {
      return broken();
    }
    out.resize(size);
    std::size_t n =
        ZSTD_decompressDCtx(context_, out.data(), out.size(), stored.data(), stored.size());
    // With size 100, content of 120 bytes does not fit and is a zstd error; 80 bytes decode, then
    // fail the next test.
    if (ZSTD_isError(n)) return broken();
    if (n != size) return wrong();
  }
  if (sha256(out) != digest) return wrong();
  return out;
}

Result<Bytes> decode_chunk(Codec codec, ByteView stored, std::uint32_t size,
                           const Sha256Digest& digest) {
  ChunkDecoder decoder;
  return decoder.decode(codec, stored, size, digest);
}

}  // namespace kvn
