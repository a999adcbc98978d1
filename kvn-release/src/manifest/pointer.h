// The channel pointer: the small unsigned document that names the current release of a
// package on a channel by version and manifest digest.
#pragma once

#include <cstdint>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "hash.h"

namespace kvn {

inline constexpr std::size_t kMaxPointerBytes = 4096;

struct PointerTarget {
  Sha256Digest manifest_sha256;
  std::uint32_t version = 0;
  bool operator==(const PointerTarget&) const = default;
};

Result<PointerTarget> parse_channel_pointer(ByteView text, std::string_view package,
                                            std::string_view channel);

}  // namespace kvn
