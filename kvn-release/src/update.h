// The per-package sequence a host program runs for each package it keeps installed: a check
// that compares what is installed with what the channel names, and, when the check asks for
// it, an update that fetches, verifies and installs the named release (or repairs the
// installed one in place when it is that release). Both hold the root lock for their whole
// run, and the lock is not held between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "install/repair.h"
#include "manifest/pointer.h"
#include "update_context.h"

namespace kvn {

// What the check decided. `target` is the release the channel names; it is only meaningful
// when an update is needed.
struct PackageCheck {
  bool update_needed = false;
  PointerTarget target;
  std::uint32_t installed_version = 0;  // when the package is current
};

enum class PackageOutcome : std::uint8_t { Current = 0, Updated = 1, Repaired = 2 };

struct PackageResult {
  PackageOutcome outcome = PackageOutcome::Current;
  std::uint32_t version = 0;  // the version installed afterwards
};

// Locks the root, finishes an interrupted switch, and fetches the channel pointer on a thread
// of its own while the installed release is looked up. An installed release stays in use
// without the server, and when the channel names an older version, when it is complete and may
// still be launched.
Result<PackageCheck> check_package(const UpdateContext& ctx, std::string_view package);

// Installs the release `target` names and switches the package to it, or repairs the installed
// tree when it already is that release.
Result<PackageResult> update_package(const UpdateContext& ctx, std::string_view package,
                                     const PointerTarget& target);

// The check, then the update when the check asks for it.
Result<PackageResult> update(const UpdateContext& ctx, std::string_view package);

// How many characters the root may have for the release the channel names for `package` (its
// manifest fetched and its signature checked; no lock taken, nothing written); nothing when no
// root would do. What a host tells the player once a package was refused for a root too long,
// so that the figure lets the packages after it fit as well.
Result<std::optional<std::uint64_t>> root_room_for(const UpdateContext& ctx,
                                                   std::string_view package);

// Where the installed release of a package is started from.
struct LaunchPlace {
  LaunchTarget target;       // target.path is the launch executable
  std::string start_folder;  // its parent folder, or the version folder
};

// Reads what is installed (no lock, no network): NotInstalled diag::kNothingInstalled when nothing
// is; then the launch target check at the effective time with the context's validity flag.
Result<LaunchPlace> resolve_launch_target(const UpdateContext& ctx, std::string_view package);

}  // namespace kvn
