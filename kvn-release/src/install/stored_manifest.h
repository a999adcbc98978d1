// The stored copy of an installed release's manifest and signature, state/manifests/
// <package>-<version>.bin: sealed for the current user, holding
//   "SUM1", n (u32 little-endian, at most 4096), the signature document (n bytes),
//   one zstd frame (level 9) of the manifest JSON exactly as received.
#pragma once

#include <cstdint>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "net/release_source.h"
#include "update_context.h"

namespace kvn {

// The plain (unsealed) bytes; a compressor failure is Io diag::kStoredManifestNotCompressed.
Result<Bytes> encode_stored_manifest(ByteView manifest, ByteView signature);

// Seals and writes the stored manifest of (package, version) atomically.
Status write_stored_manifest(const UpdateContext& ctx, std::string_view package,
                             std::uint32_t version, ByteView manifest, ByteView signature);

enum class StoredManifestProblem { Missing, Unreadable };

// Reads, unseals, checks the layout (Invalid diag::kStoredManifestMalformed) and decompresses (at
// most 128 MiB).
std::expected<ManifestDocuments, StoredManifestProblem> read_stored_manifest(
    const UpdateContext& ctx, std::string_view package, std::uint32_t version);

// The layout check and decompression alone, on unsealed bytes.
Result<ManifestDocuments> decode_stored_manifest(ByteView plain);

}  // namespace kvn
