// The pack assignment of a release: where each of its distinct chunks is stored. A chunk that an
// earlier release's pack on the server holds is referred to there; every other chunk is
// compressed (zstd when that is smaller, else raw) and appended to a new pack in the staging
// folder. New chunks are compressed in batches of a fixed size, so at most one batch is held in
// memory and nothing in the output depends on the thread count.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "chunk_catalogue.h"
#include "file_io.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "pack_writer.h"

namespace kst {

// How new chunks are compressed: the zstd level and the threads that may work on a batch.
struct ChunkCompression {
  int level = 0;
  unsigned threads = 1;
};

class PackAssignment {
 public:
  // New packs are written into `staging_dir`, each at most `max_pack_size` bytes.
  PackAssignment(ChunkCatalogue& earlier, const fs::path& staging_dir, std::uint64_t max_pack_size,
                 ChunkCompression compression);
  PackAssignment(const PackAssignment&) = delete;
  PackAssignment& operator=(const PackAssignment&) = delete;

  // The chunk number of a chunk in the release, adding it to the release when it is new to it.
  kvn::Result<std::uint32_t> add(kvn::ByteView data);
  // Stores the chunks still waiting and closes the last new pack.
  kvn::Status finish();

  // After finish(): the release's packs, those of earlier releases first (in order of first use),
  // then the new ones; and its chunks in the order added, their packs numbered into that list.
  std::vector<kvn::PackRef> packs() const;
  std::vector<kvn::ChunkRef> chunks() const;
  // The new packs, staged.
  const std::vector<WrittenPack>& new_packs() const { return writer_.packs(); }

  std::uint64_t new_chunks() const { return new_chunks_; }
  std::uint64_t reused_chunks() const { return reused_chunks_; }
  std::uint64_t new_chunk_bytes() const { return new_chunk_bytes_; }  // decoded
  std::uint64_t stored_bytes() const { return stored_bytes_; }        // written into new packs
  std::uint64_t earlier_packs_used() const { return earlier_used_.size(); }

  // A chunk of the batch waiting to be compressed and stored.
  struct PendingChunk {
    std::uint32_t index = 0;  // into chunks_
    kvn::Bytes data;
    kvn::Bytes packed;
  };

 private:
  kvn::Status flush();

  ChunkCatalogue& earlier_;
  PackWriter writer_;
  ChunkCompression compression_;
  // While the release is assembled, a chunk stored in an earlier release's pack carries
  // kEarlierPack | its slot in earlier_used_ as its pack; packs() and chunks() number them last.
  std::vector<kvn::ChunkRef> chunks_;
  std::unordered_map<kvn::Sha256Digest, std::uint32_t, kvn::DigestHash> chunk_index_;
  std::vector<std::uint32_t> earlier_used_;  // indices into earlier_.packs(), in order of first use
  std::vector<std::uint32_t> earlier_slot_;  // beside earlier_.packs(): the slot, or kNoSlot
  std::vector<PendingChunk> batch_;
  std::uint64_t new_chunks_ = 0;
  std::uint64_t reused_chunks_ = 0;
  std::uint64_t new_chunk_bytes_ = 0;
  std::uint64_t stored_bytes_ = 0;
};

}  // namespace kst
