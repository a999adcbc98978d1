// The release manifest: one package's release, its validity, and every file as a list of
// content-defined chunks stored in packs. Exactly one spelling is accepted: the canonical
// two-space pretty JSON of the value, followed by one line feed, so the signature covers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "manifest/release_path.h"

namespace kvn {

inline constexpr std::string_view kManifestFormat = "kestrune-release-manifest/1";
inline constexpr std::string_view kChunkingAlgorithm = "fastcdc-2020/kdx1";
inline constexpr std::uint32_t kChunkMin = 256 * 1024;
inline constexpr std::uint32_t kChunkAvg = 1024 * 1024;
inline constexpr std::uint32_t kChunkMax = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPackSize = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 128ull * 1024 * 1024;
inline constexpr std::size_t kMaxFiles = 200000;
inline constexpr std::size_t kMaxChunks = 1000000;
inline constexpr std::size_t kMaxPacks = 100000;
inline constexpr std::uint32_t kMaxVersion = 2147483647;

enum class Codec : std::uint8_t { Zstd, Raw };

struct Chunking {
  std::string algorithm;
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;
};

struct PackRef {
  Sha256Digest sha256;
  std::uint64_t size = 0;
};

struct ChunkRef {
  Sha256Digest sha256;
  std::uint32_t size = 0;
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint32_t stored = 0;
  Codec codec = Codec::Raw;
};

struct FileEntry {
  ReleasePath path;
  std::uint64_t size = 0;
  Sha256Digest sha256;
  std::string prefix_hex;  // as written; lower-case hex of 0 to 15 bytes
  Bytes prefix;            // decoded when the manifest is validated
  bool is_mutable = false;
  std::vector<std::uint32_t> chunks;
};

struct Manifest {
  std::string format;
  std::string product;
  std::string package;
  std::string channel;
  std::string platform;
  std::uint32_t version = 0;
  std::string release_id;
  std::string label;
  std::string created_utc;
  std::string not_after;
  std::uint32_t min_updater_version = 0;
  std::string native_build;
  std::string content_version;
  ReleasePath launch_exe;
  Chunking chunking;
  std::vector<PackRef> packs;
  std::vector<ChunkRef> chunks;
  std::vector<FileEntry> files;
};

struct ManifestExpectation {
  std::string product;
  std::string platform;
  std::string channel;
  std::uint32_t updater_version = 0;
};

// Reads and validates; pure. Every failure has its own code.
Result<Manifest> parse_manifest(ByteView bytes);

// The canonical spelling without the final line feed.
Bytes canonical_bytes(const Manifest& manifest);

// Steps of check_manifest_for without the expiry check; used again on a stored manifest.
Status check_manifest_identity(const Manifest& manifest, const ManifestExpectation& expectation,
                               std::string_view package);
// Product, platform, package, channel, updater version, then expiry against `now` (notAfter == now is still valid).
Status check_manifest_for(const Manifest& manifest, const ManifestExpectation& expectation,
                          std::string_view package, std::int64_t now);

}  // namespace kvn
