/*
 * Lets a release reuse chunks that earlier releases of the package already stored. Loading merges
 * the published manifests into one map from chunk digest to place; a lookup then measures the
 * chunk's pack in the tree the first time it is asked about and remembers the result. One manifest
 * that cannot be read fails the whole load.
 */
#include "chunk_catalogue.h"
#include "shown_name.h"

#include <iostream>
#include <string>

namespace kst {
namespace {

// Said of every earlier manifest that cannot be read: chunk reuse depends on them.
constexpr std::string_view kMirrorNote = "OUT must stay a complete mirror of what the server holds";

}  // namespace

std::expected<ChunkCatalogue, PublishRefusal> ChunkCatalogue::load(const fs::path& out,
                                                                   std::string_view package) {
  ChunkCatalogue known(out);
  auto versions = published_versions(out, package);
  if (!versions) return refused(versions.error());
  for (std::uint32_t v : *versions) {
    fs::path path = manifest_path(out, package, v);
    auto bytes = read_manifest_file(path);
    if (!bytes)
      return refused(bytes.error(), {path_text(path), {}, {}, {}, std::string(kMirrorNote)});
    auto m = kvn::parse_manifest(*bytes);
    if (!m) return refused(m.error(), {path_text(path), {}, {}, {}, std::string(kMirrorNote)});
    // The path was built from this package and version, so the content must agree with it.
    if (m->package != package || m->version != v) {
      return failed("an earlier release's manifest holds that release",
                    shown_name(path_text(path)) + ": holds " + m->package + " version " +
                        std::to_string(m->version));
    }
    for (const kvn::ChunkRef& c : m->chunks) {
      // The first manifest read that supplies a chunk settles its place.
      if (known.chunks_.contains(c.sha256)) continue;
      const kvn::PackRef& p = m->packs[c.pack];
      // Pack numbers in a manifest are its own, so they are renumbered: with three packs known, a
      // new one becomes 3. packs_ and pack_state_ must grow together, as one index serves both.
      auto [it, added] =
          known.pack_index_.try_emplace(p.sha256, static_cast<std::uint32_t>(known.packs_.size()));
      if (added) {
        known.packs_.push_back(p);
        known.pack_state_.push_back(PackState::kNotLookedAt);
      }
      if (known.packs_[it->second].size != p.size) continue;  // inconsistent history: don't reuse
      kvn::ChunkRef ref = c;
      ref.pack = it->second;
      known.chunks_.emplace(c.sha256, ref);
    }
  }
  return known;
}

// Empty for an unknown chunk and for one whose pack is unusable. The returned pack number counts
// in this catalogue's list.
std::optional<kvn::ChunkRef> ChunkCatalogue::stored(const kvn::Sha256Digest& chunk) {
  auto it = chunks_.find(chunk);
  if (it == chunks_.end()) return std::nullopt;
  std::uint32_t k = it->second.pack;
  // Only the size is compared, and once per pack, so the warning is not repeated.
  if (pack_state_[k] == PackState::kNotLookedAt) {
    auto size = tree_.pack_size(packs_[k].sha256);
    bool present = size && *size == packs_[k].size;
    pack_state_[k] = present ? PackState::kPresent : PackState::kMissing;
    if (!present) {
      std::cerr << "kst-release: warning: pack " << kvn::to_hex(packs_[k].sha256)
                << " of an earlier release is missing or damaged; its chunks are stored again\n";
    }
  }
  if (pack_state_[k] != PackState::kPresent) return std::nullopt;
  return it->second;
}

}  // namespace kst
