// The context record as the setup program fills it for one package: its identity, limits and
// download settings, and the system's own hooks.
#pragma once

#include <chrono>
#include <string>

#include "clock.h"
#include "folder_in_use.h"
#include "free_space.h"
#include "sealer.h"
#include "update_context.h"

namespace kvn::host {

// The hooks a host hands the library; they keep no state between calls.
struct HostHooks {
  SystemClock clock;
  UserSealer sealer;
  SystemFreeSpace free_space;
  SystemInUse in_use;
};

// How long the setup program waits for another holder of the root's lock before it says the
// installation is busy.
inline constexpr std::chrono::seconds kInstallerLockWait{3};

// The installer's identity (installer_identity.h) and limits: 20 s durations, the lock wait
// above, 8 download threads, a 256 MiB batch budget, 3 attempts.
UpdateContext installer_context(HostHooks& hooks, std::string root, const TrustRoots& roots,
                                ReleaseSource& source, ProgressCallback progress,
                                const CancelFlag& cancel);

}  // namespace kvn::host
