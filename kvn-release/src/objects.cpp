#include "objects.h"

#include <zstd.h>

#include <memory>

#include "diag_codes.h"

namespace kvn {

Result<Bytes> decode_chunk(Codec codec, ByteView stored, std::uint32_t size,
                           const Sha256Digest& digest) {
  auto wrong = [] { return fail(ReleaseError::integrity(diag::kChunkDigestMismatch)); };
  auto broken = [] { return fail(ReleaseError::integrity(diag::kZstdChunkBroken)); };
  Bytes out;
  if (codec == Codec::Raw) {
    if (stored.size() != size) return wrong();
    out.assign(stored.begin(), stored.end());
  } else {
    // One context per thread, made once: making one clears tens of kilobytes, which for a
    // small chunk costs more than decoding it.
    thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(),
                                                                          ZSTD_freeDCtx);
    if (!ctx || ZSTD_isError(ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_refDDict(ctx.get(), nullptr))) {
      return broken();
    }
    out.resize(size);
    std::size_t n =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(n)) return broken();
    if (n != size) return wrong();
  }
  if (sha256(out) != digest) return wrong();
  return out;
}

}  // namespace kvn
