// Repair of an installed version folder against its manifest: existence, kind and size of each
// file are checked (never content), and what is missing or damaged is placed again from its
// object, exactly as a fresh installation would place it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "install/installed.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

enum class ProblemKind : std::uint8_t { Missing = 0, WrongKind = 1, WrongSize = 2 };

struct Problem {
  std::string path;  // exactly as in the manifest
  ProblemKind kind;
  bool operator==(const Problem&) const = default;
};

struct LaunchTarget {
  std::string package;
  std::string path;  // the launch executable inside the version folder
  std::string version_dir;
  std::uint32_t version = 0;
  bool expired = false;
};

// Walks `dir` (links recorded, never followed) and lists the manifest's files that are
// missing, of the wrong kind or (unless mutable) of the wrong size; lookups ignore ASCII case.
Result<std::vector<Problem>> scan(const UpdateContext& ctx, const std::string& dir,
                                  const Manifest& manifest);

// Places the objects of the problem paths again; returns the paths it could not fix.
Result<std::vector<std::string>> fix(const UpdateContext& ctx, const std::string& dir,
                                     const Manifest& manifest,
                                     const std::vector<Problem>& problems);

// Where the release in `dir` must be started from. An expired release is marked expired, or
// refused when `refuse_expired` is set.
Result<LaunchTarget> check_launch_target(FileSystem& fs, const std::string& dir,
                                         const Manifest& manifest, std::int64_t effective_now,
                                         bool refuse_expired);

// Scan, fix from present objects, scan again; downloads nothing.
Result<std::vector<Problem>> repair_offline(const UpdateContext& ctx,
                                            const InstalledRelease& installed);

// The online repair: rebuild missing objects (downloading what is needed), fix, check the
// launch target, clean up older versions. Paths left unfixed fail with Busy
// diag::kRepairIncomplete.
Status repair(const UpdateContext& ctx, const InstalledRelease& installed,
              std::int64_t effective_now);

}  // namespace kvn
