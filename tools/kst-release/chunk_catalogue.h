// The catalogue of chunks the server already holds: every chunk that earlier releases of the
// package stored, read from their manifests in OUT, so that a new release refers to it instead of
// storing it again. A pack of an earlier release is looked at once, when one of its chunks is
// first wanted; a pack that is missing or damaged is reported and its chunks are not offered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_io.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "publish_refusal.h"
#include "published_tree.h"

namespace kst {

class ChunkCatalogue {
 public:
  // Reads the manifests of every published version of `package` below `out`. One that cannot be
  // read is refused: OUT must mirror the server, or chunks would be stored twice or lost.
  static std::expected<ChunkCatalogue, PublishRefusal> load(const fs::path& out,
                                                            std::string_view package);

  // The chunk with this digest as an earlier release stored it, its pack an index into packs(),
  // when that pack is on the server whole; else nothing, and the chunk must be stored again.
  std::optional<kvn::ChunkRef> stored(const kvn::Sha256Digest& chunk);

  // The packs of earlier releases, each once.
  const std::vector<kvn::PackRef>& packs() const { return packs_; }

 private:
  explicit ChunkCatalogue(const fs::path& out) : tree_(out) {}

  enum class PackState : std::uint8_t { kNotLookedAt, kPresent, kMissing };

  PublishedTree tree_;
  std::vector<kvn::PackRef> packs_;
  std::vector<PackState> pack_state_;  // beside packs_
  std::unordered_map<kvn::Sha256Digest, std::uint32_t, kvn::DigestHash> pack_index_;
  std::unordered_map<kvn::Sha256Digest, kvn::ChunkRef, kvn::DigestHash> chunks_;  // pack: packs_
};

}  // namespace kst
