/*
 * Compresses a buffer into one zstd frame, and decompresses stored data under a hard output limit.
 * Each call creates its own context, freed by unique_ptr on every return or throw, so calls share
 * no state.
 */
#include "zstd_codec.h"

#include <zstd.h>

#include <memory>
#include <new>

#include "manifest/manifest_codes.h"
#include "net/net_codes.h"

namespace kst {

kvn::Bytes zstd_compress(kvn::ByteView data, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1);
  // The bound covers incompressible input, where the frame is larger than the data; resize then
  // trims to the real length.
  kvn::Bytes out(ZSTD_compressBound(data.size()));
  std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw std::bad_alloc();  // only allocation can fail with a full bound
  out.resize(n);
  return out;
}

kvn::Result<kvn::Bytes> zstd_decompress_capped(kvn::ByteView data, std::size_t cap) {
  auto broken = [] {
    return kvn::fail(kvn::ReleaseError::integrity(kvn::diag::kManifestZstdBroken));
  };
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return broken();
  // Without this check, empty input would skip the loop, as `last` starts at 0, and pass as a
  // valid empty result.
  if (data.empty()) return broken();
  kvn::Bytes out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size || last != 0) {
    if (out.size() == cap + 1) {
      return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kManifestTooLarge));
    }
    // Output grows by at most 4 MiB a round, up to one byte past the cap, so excess shows without
    // decoding it all. With a cap of 10, an eleventh byte means too large, while exactly 10 pass.
    std::size_t step = std::min<std::size_t>(cap + 1 - out.size(), std::size_t{1} << 22);
    std::size_t at = out.size();
    out.resize(at + step);
    ZSTD_outBuffer o{out.data() + at, step, 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    out.resize(at + o.pos);
    if (ZSTD_isError(last)) return broken();
    if (out.size() > cap) {
      return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kManifestTooLarge));
    }
    // `last` is 0 only once a frame is complete and flushed. A round that wrote something may have
    // more output buffered, so only one that wrote nothing proves the input ended early.
    if (o.pos == 0 && in.pos == in.size && last != 0) return broken();  // truncated frame
  }
  return out;
}

}  // namespace kst
