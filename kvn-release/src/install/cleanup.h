// Removal of what older releases and interrupted runs left in an install root. Nothing here
// reports an error: whatever cannot be removed now stays for a later run. Objects are removed
// only while every installed and seed release that could reference them is known.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

// For diagnostics only.
struct CleanupReport {
  std::vector<std::uint32_t> removed_versions;
  std::vector<std::uint32_t> kept_versions;  // older than current, but in use or not movable
  bool collected = false;                    // the object collection ran
  std::uint64_t objects_kept = 0;
  std::uint64_t objects_removed = 0;
  std::uint64_t objects_failed = 0;
  std::uint64_t bytes_freed = 0;
};

// Run at the start of every operation, after the journal is resolved: removes staging folders,
// moves a trash folder back when its version folder is missing (else removes it), removes all
// build files, and deletes chunk files older than 7 days and every ".tmp-" file left in
// state/chunks, state and state/manifests.
void sweep(const UpdateContext& ctx);

// After a switch, a roll-forward or a repair: removes the package's trash and its versions
// older than `current` that `in_use` (may be null) does not report in use, the stored manifests
// of missing older versions, every unreferenced object, and state/chunks and state/build.
// `current_manifest`, when given, is the manifest of `current` that was just stored: its objects
// are kept without reading and parsing it back.
CleanupReport cleanup_versions(const UpdateContext& ctx, std::string_view package,
                               std::uint32_t current, InUseQuery* in_use,
                               const Manifest* current_manifest = nullptr);

}  // namespace kvn
