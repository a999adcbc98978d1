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

enum class Placement { Linked, Copied };

// Places `object` at `target` (which must not exist) for `entry`: a writable copy when the mode
// says copy or the entry is mutable, else a hard link, falling back to a copy in mode 0. Link
// failures are Io "D9259c5d2", copy failures Io "De60d2081". Repair places files the same way.
Result<Placement> place_object(const UpdateContext& ctx, const FileEntry& entry,
                               const std::string& object, const std::string& target);

}  // namespace kvn
