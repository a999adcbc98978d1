// Laying out a package tree from published objects: every manifest entry becomes a hard link
// to its object (or a copy, as the placement mode and the entry's mutable flag ask), below a
// staging folder that the switch then moves into place.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

struct PlacementCounts {
  std::uint64_t linked = 0;
  std::uint64_t copied = 0;
};

Result<PlacementCounts> materialize(const UpdateContext& ctx, const Manifest& manifest,
                                    const std::string& stage);

}  // namespace kvn
