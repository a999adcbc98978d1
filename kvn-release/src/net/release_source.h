// The interface through which everything reaches the content server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "manifest/pointer.h"

namespace kvn {

// Takes the bytes of one pack range in order, piece by piece, while they arrive.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // An attempt begins: the pieces that follow start again at the range's first byte.
  virtual void restart() = 0;
  // The next piece; false stops the read, and the sink keeps the reason.
  virtual bool take(ByteView piece) = 0;
};

// Byte ranges of packs. Called concurrently by the download workers.
class PackReader {
 public:
  virtual ~PackReader() = default;
  // Exactly `length` bytes of the pack named by `pack` from `offset` on.
  virtual Result<Bytes> fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                                    std::uint64_t length) = 0;

  // Whether stream_range hands the bytes over as they arrive and answers with exactly `length`
  // bytes or an error, as fetch_range does. A reader that does not stream is read whole.
  virtual bool streams() const { return false; }
  // The read of fetch_range, with its attempts and errors, handed to `sink` while it arrives
  // instead of collected: returns the number of bytes of the attempt that ended the read. A
  // sink that stops the read ends it with Cancelled.
  virtual Result<std::uint64_t> stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                             std::uint64_t length, RangeSink& sink) {
    sink.restart();
    auto bytes = fetch_range(pack, offset, length);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!sink.take(*bytes)) return fail(ReleaseError::cancelled());
    return bytes->size();
  }
};

struct ManifestDocuments {
  Bytes manifest;   // decompressed JSON text
  Bytes signature;  // the signature document as served
};

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual Result<PointerTarget> fetch_pointer(std::string_view package, std::string_view channel,
                                              std::chrono::milliseconds limit) = 0;
  virtual Result<ManifestDocuments> fetch_manifest(std::string_view package,
                                                   std::uint32_t version) = 0;
  virtual PackReader& pack_reader() = 0;
};

}  // namespace kvn
