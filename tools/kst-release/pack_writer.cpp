/*
 * Appends chunks to one open pack file while hashing them, and returns where each one went. A
 * pack's name is its digest, known only at closing, so it fills under a temporary name. finish()
 * must follow the last append, or the open pack never reaches packs().
 */
#include "pack_writer.h"

#include <cassert>

#include "manifest/manifest.h"

namespace kst {

PackWriter::PackWriter(fs::path staging_dir, std::uint64_t max_pack_size)
    : dir_(std::move(staging_dir)), max_(max_pack_size) {
  assert(max_ <= kvn::kMaxPackSize && max_ >= kvn::kChunkMax);
}

kvn::Result<PackWriter::Placement> PackWriter::append(kvn::ByteView stored) {
  assert(!stored.empty() && stored.size() <= kvn::kChunkMax);
  // A pack may reach max_ exactly: at 98 of 100 MiB, a chunk of 2 MiB still fits.
  if (hasher_ && size_ + stored.size() > max_) {
    if (auto s = close_current(); !s) return kvn::fail(std::move(s.error()));
  }
  if (!hasher_) {
    fs::path temp = dir_ / ("pack-" + std::to_string(packs_.size()) + "." + temp_token());
    if (auto s = file_.open(temp); !s) return kvn::fail(std::move(s.error()));
    hasher_.emplace();
    size_ = 0;
  }
  if (auto s = file_.write(stored); !s) return kvn::fail(std::move(s.error()));
  hasher_->update(stored);
  // packs_ holds closed packs, so its size is the number the open one will get.
  Placement at{static_cast<std::uint32_t>(packs_.size()), size_};
  size_ += stored.size();
  return at;
}

kvn::Status PackWriter::close_current() {
  kvn::Sha256Digest digest = std::move(*hasher_).finish();
  hasher_.reset();
  fs::path target = dir_ / (kvn::to_hex(digest) + ".pack");
  if (auto s = file_.commit(target); !s) return s;
  packs_.push_back({digest, size_, target});
  size_ = 0;
  return {};
}

kvn::Status PackWriter::finish() {
  if (!hasher_) return {};
  return close_current();
}

}  // namespace kst
