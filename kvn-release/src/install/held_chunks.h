// The decoded chunks a build batch keeps in memory instead of as chunk files: small chunks that
// no later batch reads. A game of many small files has about one chunk per file, and a chunk
// file costs a create, a rename, an open, a read and a delete in one crowded folder, more than
// the file it serves; held in memory it costs none of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "bytes.h"

namespace kvn {

// The largest chunk a batch holds in memory; larger chunks are few enough per byte that their
// chunk files cost little beside their bytes.
inline constexpr std::uint32_t kHeldChunkMax = 64 * 1024;
// The most chunk bytes one batch holds. Three batches hold theirs at once (one published, one
// assembled, the next downloaded), so this bounds the memory chunks take to three times as
// much; a second batch is downloaded ahead only while the four stay within that too.
inline constexpr std::uint64_t kHeldBatchBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kHeldInFlightMax = 3 * kHeldBatchBytes;

// The chunks lie in one block, each at a place fixed before the download, which is freed whole
// with the batch: many small allocations made on the download threads and freed on another
// would scatter over the allocator's per-thread pools and keep far more memory than they hold.
// Filled by the download workers, read by the assemblers once the download has ended.
class HeldChunks {
 public:
  // Before allocate(): marks the chunk to be held; its download keeps it here and writes no
  // chunk file.
  void want(std::uint32_t chunk, std::uint32_t size) {
    if (slots_.try_emplace(chunk, Slot{total_, size, false}).second) total_ += size;
  }
  // Once every chunk is wanted, before the download.
  // (Left uninitialised: every byte read back was stored first.)
  void allocate() { block_.reset(new std::uint8_t[total_]); }

  bool wanted(std::uint32_t chunk) const { return slots_.contains(chunk); }
  // What the wanted chunks take in memory (fixed once the download has started).
  std::uint64_t bytes() const { return total_; }

  // From any download worker: the verified bytes of a wanted chunk, of the size it was wanted
  // with. Only the chunk's own slot and place change, never the map, and no two workers store
  // the same chunk (a download takes each chunk once), so the workers need no lock.
  void put(std::uint32_t chunk, ByteView bytes) {
    Slot& slot = slots_.find(chunk)->second;
    std::copy_n(bytes.data(), slot.size, block_.get() + slot.offset);
    slot.filled = true;
  }

  // The bytes of a held chunk, or nothing when it is not held (or was not downloaded).
  std::optional<ByteView> find(std::uint32_t chunk) const {
    auto found = slots_.find(chunk);
    if (found == slots_.end() || !found->second.filled) return {};
    return ByteView(block_.get() + found->second.offset, found->second.size);
  }

  // Calls f(chunk, bytes) for every chunk downloaded into the block.
  template <class F>
  void for_each(F f) const {
    for (const auto& [chunk, slot] : slots_) {
      if (slot.filled) f(chunk, ByteView(block_.get() + slot.offset, slot.size));
    }
  }

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool filled = false;
  };
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::uint64_t total_ = 0;
  std::unique_ptr<std::uint8_t[]> block_;
};

}  // namespace kvn
