// zstd for the release tool: one-shot compression with fixed parameters (so that the same input
// and level give the same bytes on every machine with the same zstd) and capped decompression of
// stored manifests.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace kst {

inline constexpr int kDefaultChunkLevel = 19;
// Manifests are small next to the packs and read by every installer: always compressed hard.
inline constexpr int kManifestLevel = 19;
// The content server's limit on a compressed manifest: 64 MiB.
inline constexpr std::uint64_t kMaxCompressedManifestBytes = 64ull * 1024 * 1024;

// Compresses `data` into one zstd frame: single-threaded, no checksum, content size recorded.
// Deterministic for the same zstd version and level.
kvn::Bytes zstd_compress(kvn::ByteView data, int level);

// Decompresses one or more frames into at most `cap` bytes, as the release source does with a
// downloaded manifest: broken data is integrity kvn::diag::kManifestZstdBroken, more than `cap`
// bytes invalid kvn::diag::kManifestTooLarge.
kvn::Result<kvn::Bytes> zstd_decompress_capped(kvn::ByteView data, std::size_t cap);

}  // namespace kst
