/*
 * Cuts an input stream into chunks whose ends depend on the content. ChunkStream keeps a window of
 * the stream in one buffer: next() lets fill() top it up when less than kMax is in view, asks
 * cut_point for a length, and hands out that part of the buffer without copying.
 */
#include "fastcdc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kst::cdc {

std::size_t cut_point(kvn::ByteView data) {
  std::size_t n = std::min<std::size_t>(data.size(), kMax);
  if (n <= kMin) return n;
  std::size_t normal = std::min<std::size_t>(n, kAvg);
  std::uint64_t h = 0;
  std::size_t i = kMin;
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & kMaskS) == 0) return i + 1;
  }
  // The hash carries on from the first loop; starting it again at kAvg would move the cut points.
  for (; i < n; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & kMaskL) == 0) return i + 1;
  }
  return n;
}

ChunkStream::ChunkStream(std::istream& in, std::string name)
    : in_(in), name_(std::move(name)), buffer_(2 * std::size_t{kMax}) {}

kvn::Status ChunkStream::fill() {
  // Moving the unread bytes to the front overwrites the chunk handed out before.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (!eof_ && end_ < buffer_.size()) {
    std::size_t want = buffer_.size() - end_;
    errno = 0;
    in_.read(reinterpret_cast<char*>(buffer_.data() + end_), static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(in_.gcount());
    end_ += got;
    if (got < want) {
      // A short read is accepted only at the end of the input.
      if (in_.bad() || !in_.eof()) {
        return kvn::fail(
            kvn::ReleaseError::io(name_, kvn::OsError::from_errno(errno ? errno : EIO)));
      }
      eof_ = true;
    }
  }
  return {};
}

kvn::Result<kvn::ByteView> ChunkStream::next() {
  // The cut needs the next kMax bytes (or all that is left) in view.
  if (!eof_ && end_ - begin_ < kMax) {
    if (auto s = fill(); !s) return kvn::fail(std::move(s.error()));
  }
  kvn::ByteView rest(buffer_.data() + begin_, end_ - begin_);
  std::size_t len = cut_point(rest);
  kvn::ByteView chunk = rest.first(len);
  begin_ += len;
  consumed_ += len;
  return chunk;
}

}  // namespace kst::cdc
