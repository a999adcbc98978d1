#include "pack_assignment.h"

#include <algorithm>
#include <thread>

#include "zstd_codec.h"

namespace kst {
namespace {

using kvn::Bytes;
using kvn::ByteView;
using kvn::Sha256Digest;
using PendingChunk = PackAssignment::PendingChunk;

// New chunks are compressed in batches of this many (at most 64 MiB of input at a time). The
// batch size is fixed so that nothing in the output depends on the thread count.
constexpr std::size_t kBatchChunks = 16;
// While a release is assembled, chunks stored in packs of earlier releases carry this flag in
// their pack number; the final numbering is made when all packs are known.
constexpr std::uint32_t kEarlierPack = 0x80000000u;
// An earlier release's pack no chunk of this release has used yet.
constexpr std::uint32_t kNoSlot = UINT32_MAX;

// A chunk that zstd's fastest level cannot shrink (already compressed data: textures, audio,
// video, archives) is stored raw without trying the slow chosen level; `packed` stays empty.
// The decision depends on the chunk alone, so the output stays deterministic.
void compress_one(PendingChunk& chunk, int level) {
  constexpr int kProbeLevel = 1;
  if (level > kProbeLevel && zstd_compress(chunk.data, kProbeLevel).size() >= chunk.data.size()) {
    chunk.packed.clear();
    return;
  }
  chunk.packed = zstd_compress(chunk.data, level);
}

// Compresses the batch on up to `threads` threads; each chunk is compressed on its own, so the
// result does not depend on the thread count.
void compress_batch(std::vector<PendingChunk>& batch, int level, unsigned threads) {
  std::size_t workers = std::min<std::size_t>(threads, batch.size());
  auto work = [&](std::size_t first) {
    for (std::size_t i = first; i < batch.size(); i += workers) compress_one(batch[i], level);
  };
  if (workers <= 1) {
    workers = 1;
    work(0);
    return;
  }
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work, t);
  work(0);
}

}  // namespace

PackAssignment::PackAssignment(ChunkCatalogue& earlier, const fs::path& staging_dir,
                               std::uint64_t max_pack_size, ChunkCompression compression)
    : earlier_(earlier),
      writer_(staging_dir, max_pack_size),
      compression_(compression),
      earlier_slot_(earlier.packs().size(), kNoSlot) {}

kvn::Status PackAssignment::flush() {
  compress_batch(batch_, compression_.level, compression_.threads);
  for (PendingChunk& p : batch_) {
    kvn::ChunkRef& c = chunks_[p.index];
    bool zstd = !p.packed.empty() && p.packed.size() < p.data.size();
    ByteView stored = zstd ? ByteView(p.packed) : ByteView(p.data);
    auto at = writer_.append(stored);
    if (!at) return kvn::fail(std::move(at.error()));
    c.pack = at->pack;
    c.offset = at->offset;
    c.stored = static_cast<std::uint32_t>(stored.size());
    c.codec = zstd ? kvn::Codec::Zstd : kvn::Codec::Raw;
    stored_bytes_ += stored.size();
  }
  batch_.clear();
  return {};
}

kvn::Result<std::uint32_t> PackAssignment::add(ByteView data) {
  Sha256Digest d = kvn::sha256(data);
  if (auto it = chunk_index_.find(d); it != chunk_index_.end()) return it->second;
  auto index = static_cast<std::uint32_t>(chunks_.size());
  if (auto ref = earlier_.stored(d)) {
    std::uint32_t k = ref->pack;
    if (earlier_slot_[k] == kNoSlot) {
      earlier_slot_[k] = static_cast<std::uint32_t>(earlier_used_.size());
      earlier_used_.push_back(k);
    }
    ref->pack = kEarlierPack | earlier_slot_[k];
    chunks_.push_back(*ref);
    chunk_index_.emplace(d, index);
    ++reused_chunks_;
    return index;
  }
  chunks_.push_back({d, static_cast<std::uint32_t>(data.size()), 0, 0, 0, kvn::Codec::Raw});
  chunk_index_.emplace(d, index);
  ++new_chunks_;
  new_chunk_bytes_ += data.size();
  batch_.push_back({index, Bytes(data.begin(), data.end()), {}});
  if (batch_.size() == kBatchChunks) {
    if (auto s = flush(); !s) return kvn::fail(std::move(s.error()));
  }
  return index;
}

kvn::Status PackAssignment::finish() {
  if (!batch_.empty()) {
    if (auto s = flush(); !s) return s;
  }
  return writer_.finish();
}

std::vector<kvn::PackRef> PackAssignment::packs() const {
  std::vector<kvn::PackRef> packs;
  for (std::uint32_t k : earlier_used_) packs.push_back(earlier_.packs()[k]);
  for (const WrittenPack& p : writer_.packs()) packs.push_back({p.sha256, p.size});
  return packs;
}

std::vector<kvn::ChunkRef> PackAssignment::chunks() const {
  std::vector<kvn::ChunkRef> chunks = chunks_;
  auto first_new = static_cast<std::uint32_t>(earlier_used_.size());
  for (kvn::ChunkRef& c : chunks) {
    c.pack = (c.pack & kEarlierPack) != 0 ? c.pack & ~kEarlierPack : first_new + c.pack;
  }
  return chunks;
}

}  // namespace kst
