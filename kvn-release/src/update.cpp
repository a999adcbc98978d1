#include "update.h"

#include <optional>

#include "diag_codes.h"
#include "install/build.h"
#include "install/cleanup.h"
#include "install/fileops.h"
#include "install/installed.h"
#include "install/layout.h"
#include "install/package_dirs.h"
#include "install/plan.h"
#include "install/record.h"
#include "install/recover.h"
#include "install/switch.h"
#include "net/pointer_fetch.h"
#include "trust.h"

namespace kvn {
namespace {

// Every operation starts the same way: the engine's folders checked for links, the root lock,
// then the journal of an interrupted switch resolved, before anything under the root is read.
Result<RootLock> lock_and_recover(const UpdateContext& ctx, std::string_view package) {
  if (auto s = check_engine_folders(*ctx.fs, ctx.root, package); !s) {
    return fail(std::move(s.error()));
  }
  auto lock = acquire_lock(*ctx.fs, ctx.root, ctx.lock_wait);
  if (!lock) return fail(std::move(lock.error()));
  recover(ctx);
  return lock;
}

// What a check or an update holds from its start: the root lock, and the record as read under it.
struct Started {
  RootLock lock;
  RecordFile record;
};

// The common start of a check and an update: the name checked, the lock taken and an
// interrupted switch resolved, `event` reported, then the record read.
Result<Started> start(const UpdateContext& ctx, std::string_view package, ProgressEvent event) {
  if (auto s = check_package_name(package); !s) return fail(std::move(s.error()));
  auto lock = lock_and_recover(ctx, package);
  if (!lock) return fail(std::move(lock.error()));
  ctx.report(std::move(event));
  auto read = read_record(ctx);
  if (!read) return fail(std::move(read.error()));
  return Started{std::move(*lock), std::move(*read)};
}

// Whether the installed tree can be used as it is: nothing missing after putting back what the
// present objects allow, and a launch executable that may be started now.
Result<bool> usable_as_is(const UpdateContext& ctx, const InstalledRelease& installed,
                          std::int64_t now) {
  auto left = repair_offline(ctx, installed);
  if (!left) return fail(std::move(left.error()));
  if (!left->empty()) return false;
  return check_launch_target(*ctx.fs, installed.dir, installed.manifest, now, ctx.refuse_expired)
      .has_value();
}

const TrustRoots& trust_roots(const UpdateContext& ctx) {
  static const TrustRoots none;
  return ctx.trust_roots != nullptr ? *ctx.trust_roots : none;
}

}  // namespace

Result<PackageCheck> check_package(const UpdateContext& ctx, std::string_view package) {
  auto started = start(ctx, package, CheckStarted{});
  if (!started) return fail(std::move(started.error()));
  const RecordFile& record = started->record;

  // The pointer request overlaps reading and verifying the installed release.
  std::optional<InstalledRelease> installed;
  Result<PointerTarget> target = fail(ReleaseError::cancelled());
  {
    PointerFetch pointer(*ctx.source, std::string(package), ctx.channel, ctx.pointer_duration);
    installed = find_installed(ctx, package, ctx.expectation());
    target = pointer.join();
  }
  if (ctx.cancelled()) return fail(ReleaseError::cancelled());
  const std::int64_t now = effective_now(ctx, record);

  if (!installed) {
    if (!target) return fail(std::move(target.error()));
    return PackageCheck{true, *target, 0};
  }

  auto versions = list_versions(*ctx.fs, ctx.root, package);
  if (versions && versions->size() > 1) {
    cleanup_versions(ctx, package, installed->version, ctx.in_use);
  }

  if (!target) {
    // Without the server, a complete installed release is used as it is.
    auto usable = usable_as_is(ctx, *installed, now);
    if (!usable && usable.error().kind() == ErrorKind::Cancelled) {
      return fail(std::move(usable.error()));
    }
    if (usable && *usable) return PackageCheck{false, {}, installed->version};
    return fail(std::move(target.error()));
  }
  // A pointer older than the installed release, as a content network serves for a while after
  // a release, is no reason to touch a sound installation: it stays current, as without the
  // server. An unsound one goes on to the update, whose rollback check refuses the older
  // release, so it is never replaced by it.
  if (installed->version > target->version) {
    auto usable = usable_as_is(ctx, *installed, now);
    if (!usable && usable.error().kind() == ErrorKind::Cancelled) {
      return fail(std::move(usable.error()));
    }
    if (usable && *usable) return PackageCheck{false, *target, installed->version};
    return PackageCheck{true, *target, 0};
  }
  const bool same_release = installed->version == target->version &&
                            installed->manifest_sha256 == target->manifest_sha256;
  if (!same_release) return PackageCheck{true, *target, 0};
  auto usable = usable_as_is(ctx, *installed, now);
  if (!usable && usable.error().kind() == ErrorKind::Cancelled) {
    return fail(std::move(usable.error()));
  }
  if (usable && *usable) return PackageCheck{false, *target, installed->version};
  return PackageCheck{true, *target, 0};
}

Result<PackageResult> update_package(const UpdateContext& ctx, std::string_view package,
                                     const PointerTarget& target) {
  auto started = start(ctx, package, UpdateStarted{});
  if (!started) return fail(std::move(started.error()));
  RecordFile& record = started->record;
  const std::optional<InstalledRelease> installed = find_installed(ctx, package, ctx.expectation());

  if (ctx.cancelled()) return fail(ReleaseError::cancelled());
  auto release = verify_release(*ctx.source, trust_roots(ctx), package, target);
  if (!release) return fail(std::move(release.error()));
  const Manifest& manifest = release->manifest;
  const std::int64_t now = effective_now(ctx, record);
  if (auto s = check_manifest_for(manifest, ctx.expectation(), package, now); !s) {
    return fail(std::move(s.error()));
  }

  auto same = check_rollback(record, installed, package, target.version, target.manifest_sha256);
  if (!same) return fail(std::move(same.error()));
  if (*same && installed && installed->version == target.version &&
      installed->manifest_sha256 == target.manifest_sha256) {
    if (auto s = repair(ctx, *installed, now); !s) return fail(std::move(s.error()));
    return PackageResult{PackageOutcome::Repaired, target.version};
  }

  if (auto s = check_path_length(ctx, package, manifest); !s) return fail(std::move(s.error()));
  if (auto s = check_volume_holds(ctx, manifest); !s) return fail(std::move(s.error()));
  const BuildPlan build_plan = plan(ctx, manifest);
  ctx.report(PlanTotals{build_plan.download_bytes, build_plan.assemble_bytes});
  if (auto s = check_space(ctx, build_plan); !s) return fail(std::move(s.error()));
  if (auto s = build(ctx, manifest, build_plan); !s) return fail(std::move(s.error()));

  std::optional<std::uint32_t> from;
  if (installed) from = installed->version;
  auto tx = begin_switch(ctx, package, from, target.version);
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = commit_switch(ctx, *tx, release->manifest_bytes, release->signature_bytes, manifest);
      !s) {
    abort_switch(ctx, *tx);
    return fail(std::move(s.error()));
  }
  accept(record, package, target.version, target.manifest_sha256, created_seconds(manifest));
  // The switch has happened; a record that cannot be written is rebuilt by a later install.
  (void)write_record(ctx, record);
  finish_switch(ctx, *tx, &manifest);
  return PackageResult{PackageOutcome::Updated, target.version};
}

Result<PackageResult> update(const UpdateContext& ctx, std::string_view package) {
  auto check = check_package(ctx, package);
  if (!check) return fail(std::move(check.error()));
  if (!check->update_needed) {
    return PackageResult{PackageOutcome::Current, check->installed_version};
  }
  return update_package(ctx, package, check->target);
}

Result<std::optional<std::uint64_t>> root_room_for(const UpdateContext& ctx,
                                                   std::string_view package) {
  if (auto s = check_package_name(package); !s) return fail(std::move(s.error()));
  auto target = ctx.source->fetch_pointer(package, ctx.channel, ctx.pointer_duration);
  if (!target) return fail(std::move(target.error()));
  auto release = verify_release(*ctx.source, trust_roots(ctx), package, *target);
  if (!release) return fail(std::move(release.error()));
  return root_room(package, release->manifest);
}

Result<LaunchPlace> resolve_launch_target(const UpdateContext& ctx, std::string_view package) {
  if (auto s = check_package_name(package); !s) return fail(std::move(s.error()));
  auto record = read_record(ctx);
  if (!record) return fail(std::move(record.error()));
  auto installed = find_installed(ctx, package, ctx.expectation());
  if (!installed) return fail(ReleaseError::not_installed(diag::kNothingInstalled));
  auto target = check_launch_target(*ctx.fs, installed->dir, installed->manifest,
                                    effective_now(ctx, *record), ctx.refuse_expired);
  if (!target) return fail(std::move(target.error()));
  const std::string_view launch = installed->manifest.launch_exe.str();
  const auto slash = launch.rfind('/');
  std::string start_folder = installed->dir;
  if (slash != std::string_view::npos) {
    auto parent = safe_join(installed->dir, launch.substr(0, slash));
    if (!parent) return fail(std::move(parent.error()));
    start_folder = std::move(*parent);
  }
  return LaunchPlace{std::move(*target), std::move(start_folder)};
}

}  // namespace kvn
