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

// Byte ranges of packs. Called concurrently by the download workers.
class PackReader {
 public:
  virtual ~PackReader() = default;
  // Exactly `length` bytes of the pack named by `pack` from `offset` on.
  virtual Result<Bytes> fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                                    std::uint64_t length) = 0;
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
