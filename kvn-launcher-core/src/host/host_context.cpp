/*
 * Fills one context record from the fixed installer identity, the caller's arguments and the
 * system hooks.
 */
#include "host_context.h"

#include "installer_identity.h"

namespace kvn::host {

UpdateContext installer_context(HostHooks& hooks, std::string root, const TrustRoots& roots,
                                ReleaseSource& source, ProgressCallback progress,
                                const CancelFlag& cancel) {
  UpdateContext ctx;
  ctx.root = std::move(root);
  ctx.product = std::string(kInstallerProduct);
  ctx.platform = std::string(kInstallerPlatform);
  ctx.channel = std::string(kInstallerChannel);
  ctx.updater_version = kInstallerUpdaterVersion;
  ctx.pointer_duration = std::chrono::seconds(20);
  ctx.lock_wait = kInstallerLockWait;
  ctx.download_threads = 8;
  // 256 * 1024 * 1024 bytes.
  ctx.batch_budget = 268'435'456;
  ctx.attempts = 3;
  ctx.placement = PlacementMode::LinkOrCopy;
  // Trust roots, hooks, source and cancel flag are handed over by address, not copied, so the
  // caller must keep them alive as long as the record is used.
  ctx.trust_roots = &roots;
  ctx.clock = &hooks.clock;
  ctx.sealer = &hooks.sealer;
  ctx.free_space = &hooks.free_space;
  ctx.in_use = &hooks.in_use;
  ctx.refuse_expired = false;
  ctx.source = &source;
  ctx.progress = std::move(progress);
  ctx.cancel = &cancel;
  return ctx;
}

}  // namespace kvn::host
