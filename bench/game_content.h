// Bytes that compress the way a game's files do, for chunk decoding benchmarks: scripts and
// configuration text, mesh and animation data, and already-compressed media.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace kst::bench {

enum class ContentKind { Text, Geometry, Media };

kvn::Bytes make_game_content(ContentKind kind, std::size_t size, std::uint64_t seed);

}  // namespace kst::bench
