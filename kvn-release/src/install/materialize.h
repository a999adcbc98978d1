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

// When a copy's bytes are made durable. A copy whose content a power cut took back can stand
// with the right size and zeros inside, which no later size check notices.
enum class CopyFlush {
  // The caller flushes the copies it made (with sync_files) before anything relies on them.
  ByCaller,
  // The copy is written as a build file, flushed and then renamed onto the target, so that it
  // never stands under its name before it is durable.
  BeforeRename,
};

// Places `object` at `target` (which must not exist) for `entry`: a writable copy when the mode
// says copy or the entry is mutable, else a hard link, falling back to a copy in mode 0. Link
// failures are Io diag::kObjectNotLinked, copy failures (their flush and rename included) Io
// diag::kObjectNotCopied; the fresh name of a copy flushed before its rename found taken is
// Unsafe diag::kCopyBuildFileTaken. Repair places files the same way.
Result<Placement> place_object(const UpdateContext& ctx, const FileEntry& entry,
                               const std::string& object, const std::string& target,
                               CopyFlush flush);

}  // namespace kvn
