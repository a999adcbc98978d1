// The parallel chunk download: the chunks a build batch needs are fetched from their packs in
// coalesced byte ranges by a pool of workers, decoded, verified and left as chunk files
// state/chunks/<hex>, or held in memory for the batch (held_chunks.h), where the assembly reads
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "install/held_chunks.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

// Nearby chunks of one pack share a request: a gap of up to this many bytes is downloaded and
// thrown away rather than paid for with another request...
inline constexpr std::uint64_t kRangeGap = 256 * 1024;
// ...and a request never spans more than this, which bounds each worker's memory.
inline constexpr std::uint64_t kRangeSpan = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxDownloadWorkers = 32;

// The download progress of one build, shared by all its batches.
struct DownloadProgress {
  // Stored bytes of every chunk file written so far in this build.
  std::atomic<std::uint64_t> fetched{0};
  // The plan's download bytes: the total that events report unless more was fetched.
  std::uint64_t planned = 0;
};

// One request's worth of work.
struct FetchRange {
  std::uint32_t pack = 0;
  std::vector<std::uint32_t> chunks;  // ascending offset
  std::uint64_t start = 0;            // smallest offset
  std::uint64_t end = 0;              // largest offset + stored
};

// Repeats removed, grouped by pack, cut into ranges; in the order the workers take them
// (ascending pack, then ascending start).
std::vector<FetchRange> coalesce_ranges(const Manifest& manifest,
                                        std::span<const std::uint32_t> chunks);

// Downloads, decodes, verifies and stores every listed chunk, sending event 3 after each: in
// `held` when it wants the chunk, else as a chunk file. Returns the first error any worker met.
// A worker that ends by an exception (out of memory) has it rethrown here once every worker has
// ended.
Status fetch_chunks(const UpdateContext& ctx, const Manifest& manifest,
                    std::span<const std::uint32_t> chunks, DownloadProgress& progress,
                    HeldChunks* held = nullptr);

// Stores a verified chunk as its chunk file, written beside its final name and renamed over it,
// so that a reader never sees half a chunk. It is not flushed: the assembly verifies every chunk
// file it reads.
Status store_chunk(FileSystem& fs, std::string_view root, const Sha256Digest& digest,
                   ByteView bytes);

// The decoded bytes of one chunk fetched on its own, for a chunk file or seed that turned out
// damaged; a failed decode is tried again within the context's attempts. Nothing is stored.
Result<Bytes> fetch_chunk_alone(const UpdateContext& ctx, const Manifest& manifest,
                                std::uint32_t chunk);

}  // namespace kvn
