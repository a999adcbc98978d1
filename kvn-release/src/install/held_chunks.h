// The decoded chunks a build batch keeps in memory instead of as chunk files: small chunks that
// no later batch reads. A game of many small files has about one chunk per file, and a chunk
// file costs a create, a rename, an open, a read and a delete in one crowded folder, more than
// the file it serves; held in memory it costs none of them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "bytes.h"

namespace kvn {

// The largest chunk a batch holds in memory; larger chunks are few enough per byte that their
// chunk files cost little beside their bytes.
inline constexpr std::uint32_t kHeldChunkMax = 64 * 1024;
// The most chunk bytes one batch holds. Two batches hold theirs at once (one assembled, the
// next downloaded), so this bounds the memory chunks take to twice as much.
inline constexpr std::uint64_t kHeldBatchBytes = 32 * 1024 * 1024;

// Filled by the download workers, read by the assemblers once the download has ended.
class HeldChunks {
 public:
  // Marks the chunk to be held: its download keeps it here and writes no chunk file.
  void want(std::uint32_t chunk) { held_.try_emplace(chunk); }
  bool wanted(std::uint32_t chunk) const { return held_.contains(chunk); }

  // From any download worker; the chunk must be wanted. Only the chunk's own slot changes, never
  // the map, and no two workers store the same chunk (a download takes each chunk once), so
  // the workers need no lock.
  void put(std::uint32_t chunk, Bytes bytes) { held_.find(chunk)->second = std::move(bytes); }

  // The verified bytes of a held chunk, or nullptr when it is not held (or was not downloaded).
  const Bytes* find(std::uint32_t chunk) const {
    auto slot = held_.find(chunk);
    if (slot == held_.end() || slot->second.empty()) return nullptr;
    return &slot->second;
  }

  const std::unordered_map<std::uint32_t, Bytes>& all() const { return held_; }

 private:
  std::unordered_map<std::uint32_t, Bytes> held_;
};

}  // namespace kvn
