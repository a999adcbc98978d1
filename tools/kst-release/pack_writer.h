// Packs as they fill: stored chunk bytes are appended back to back to the current pack; a pack
// that would grow past the size limit is closed (flushed, named by the SHA-256 of its bytes) and
// a new one is started. Packs are written into a staging folder; the publisher moves them into
// the served tree only once the release is complete and valid.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "file_io.h"
#include "hash.h"

namespace kst {

struct WrittenPack {
  kvn::Sha256Digest sha256;
  std::uint64_t size = 0;
  fs::path staged;  // staging_dir / "<hex>.pack"
};

class PackWriter {
 public:
  // `max_pack_size` is at most 256 MiB and at least one chunk (4 MiB).
  PackWriter(fs::path staging_dir, std::uint64_t max_pack_size);

  struct Placement {
    std::uint32_t pack = 0;  // index into packs(), counting the pack still open
    std::uint64_t offset = 0;
  };
  kvn::Result<Placement> append(kvn::ByteView stored);
  // Closes the open pack, if any.
  kvn::Status finish();
  const std::vector<WrittenPack>& packs() const { return packs_; }

 private:
  kvn::Status close_current();

  fs::path dir_;
  std::uint64_t max_;
  StagedFile file_;
  std::optional<kvn::Sha256Hasher> hasher_;
  std::uint64_t size_ = 0;
  std::vector<WrittenPack> packs_;
};

}  // namespace kst
