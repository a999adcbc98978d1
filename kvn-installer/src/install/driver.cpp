#include "install/driver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "host/folder_in_use.h"
#include "host/host_context.h"
#include "host/installer_identity.h"
#include "install/fileops.h"
#include "install/marker.h"
#include "install/root_safety.h"
#include "install/scripts.h"
#include "manifest/names.h"
#include "net/http_source.h"
#include "net/url.h"
#include "platform/path_syntax.h"
#include "platform/process.h"
#include "settings.h"
#include "update.h"

namespace kvn::installer {
namespace {

constexpr std::array<const char*, 2> kPackages = {"launcher", "game"};
constexpr std::string_view kChannel = host::kInstallerChannel;

bool has_forbidden_character(std::string_view text) {
  return text.find_first_of("\n\r\"") != std::string_view::npos;
}

// name.ext -> name.installing; a name without an extension gets one.
std::string temporary_of(const std::string& destination) {
  std::size_t slash = destination.find_last_of("/\\");
  std::size_t dot = destination.rfind('.');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A leading dot starts a name, not an extension.
  if (dot == std::string::npos || dot <= name_start) return destination + ".installing";
  return destination.substr(0, dot) + ".installing";
}

// Step 2 of the install: a folder that exists must be ours or empty.
//
// Another setup program may be installing into the same folder right now (a double click): it
// writes its marker before anything else, so the folder is listed first and the marker read
// after. Whatever that listing holds was either there beside the other program's marker or is
// the player's. Read the other way round, the marker could be missing at the first look and the
// other program's first entries present at the second, and the folder would be blamed for its
// work; the root lock then serializes the rest.
InstallResult check_existing_root(FileSystem& fs, const std::string& root) {
  auto info = fs.lookup(root, /*follow_links=*/false);
  if (!info || info->kind != FileKind::Directory) return InstallResult::success();
  auto entries = fs.list(root);
  if (!entries) return codes::kRootUnreadable;
  // A marker being written by another setup program is ours, not the player's: that program's
  // marker will match in a moment.
  const std::string marker_temporary = std::string(kMarkerName) + ".tmp-";
  const bool only_marker_temporaries =
      std::all_of(entries->begin(), entries->end(),
                  [&](const DirEntry& entry) { return entry.name.starts_with(marker_temporary); });
  if (only_marker_temporaries || marker_matches(root, fs)) return InstallResult::success();
  return codes::kRootNotEmpty;
}

// An installer killed while writing the marker leaves its temporary in the root, which no later
// step owns: the uninstaller would keep it and with it the folder. The marker is written without
// the root lock, so a temporary goes only when the installer that wrote it (the process id that
// starts its token) has ended, or when it is older than any install takes.
void remove_stale_marker_temporaries(FileSystem& fs, const std::string& root, std::uint64_t now) {
  constexpr std::int64_t kStaleSeconds = 24 * 3600;
  auto entries = fs.list(root);
  if (!entries) return;
  const std::string prefix = std::string(kMarkerName) + ".tmp-";
  for (const DirEntry& entry : *entries) {
    if (entry.kind != FileKind::File || !entry.name.starts_with(prefix)) continue;
    const std::string path = path_join(root, entry.name);
    auto info = fs.lookup(path, /*follow_links=*/false);
    if (!info || info->kind != FileKind::File) continue;
    std::uint64_t writer = 0;
    const std::string_view token = std::string_view(entry.name).substr(prefix.size());
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), writer);
    const bool writer_gone = error == std::errc() && end != token.data() && *end == '-' &&
                             writer != current_process_id() && !process_running(writer);
    const bool old = static_cast<std::int64_t>(now) - info->modified >= kStaleSeconds;
    if (writer_gone || old) (void)fs.remove_file(path);
  }
}

// Replaces a program in the root under the root's lock, as the packages are replaced: two setup
// programs at once would otherwise share its one temporary copy, and one would find it gone.
InstallResult install_executable_in_root(const std::string& root, const std::string& source,
                                         const std::string& destination, FileSystem& fs) {
  auto lock = acquire_lock(fs, root, host::kInstallerLockWait);
  if (!lock) return code_of_release_error(lock.error());
  return install_executable(source, destination, fs);
}

// The code of a release error, with the limit a root broke for the message that gives it.
InstallResult result_of_release_error(const ReleaseError& error) {
  const InstallCode code = code_of_release_error(error);
  const RootLimitDetail* limit = error.root_limit_detail();
  if (limit == nullptr) return code;
  const UnsafeReason reason =
      error.kind() == ErrorKind::Invalid ? UnsafeReason::PathTooLong : UnsafeReason::FileTooLarge;
  return InstallResult(code, {reason, limit->file_system, limit->limit});
}

// How long a root the release of `package` allows, when that can be found out.
std::optional<std::uint64_t> root_room_of(const DriverSettings& settings, host::HostHooks& hooks,
                                          const std::string& root, std::string_view package,
                                          const CancelFlag& cancel) {
  auto base = parse_base_url(settings.content_url);
  auto trust = parse_trust_roots(settings.trust_roots_text);
  if (!base || !trust) return std::nullopt;
  auto source = open_release_source(*base, kChannel, settings.root_store, &cancel);
  if (!source) return std::nullopt;
  UpdateContext ctx = host::installer_context(hooks, root, *trust, **source, {}, cancel);
  ctx.fs = settings.fs;
  auto room = root_room_for(ctx, package);
  return room ? *room : std::nullopt;
}

InstallResult install_package(const DriverSettings& settings, host::HostHooks& hooks,
                              const std::string& root, std::string_view package,
                              const ProgressSink& sink, const CancelFlag& cancel) {
  const std::string name(package);
  if (sink) sink(name, ProgressReport{});
  auto base = parse_base_url(settings.content_url);
  if (!base) return codes::kContentUrlRefused;
  auto trust = parse_trust_roots(settings.trust_roots_text);
  if (!trust) return codes::kTrustRootsRefused;
  if (!is_slug(package)) return codes::kSourceNotSetUp;
  auto source = open_release_source(*base, kChannel, settings.root_store, &cancel);
  if (!source) return codes::kSourceNotSetUp;

  ProgressAggregator aggregator(name, sink);
  UpdateContext ctx = host::installer_context(
      hooks, root, *trust, **source,
      [&aggregator](const ProgressEvent& event) { aggregator.report(event); }, cancel);
  ctx.fs = settings.fs;
  if (auto result = update(ctx, package); !result) return result_of_release_error(result.error());

  if (package != "launcher") return InstallResult::success();
  auto place = resolve_launch_target(ctx, package);
  if (!place) return codes::kLaunchTargetUnknown;
  // A running launcher cannot be replaced on Windows (and on POSIX would go on running the old
  // program): the player is told to close it, as for a game in use, rather than that the
  // installation failed. Asked again after a failed replacement, for one started meanwhile.
  const std::string launcher = path_join(root, kLauncherExecutable);
  if (settings.program_running(launcher)) return codes::kInstallationBusy;
  InstallResult placed =
      install_executable_in_root(root, place->target.path, launcher, *settings.fs);
  if (placed == codes::kCopyNotPlaced && settings.program_running(launcher))
    return codes::kInstallationBusy;
  return placed;
}

}  // namespace

InstallResult validate_install_root(const std::string& root, FileSystem& fs) {
  PathParts parts = split_path(root);
  if (!parts.absolute() || parts.component_count() < 4 || has_forbidden_character(root))
    return codes::kRootRefused;
  for (const std::string& name : parts.names) {
    if (name == "." || name == ".." || name_changed_by_system(name)) return codes::kRootRefused;
  }
  for (std::size_t count = parts.names.size() + 1; count-- > 0;) {
    const std::string path = count == parts.names.size() ? root : parts.ancestor(count);
    auto info = fs.lookup(path, /*follow_links=*/false);
    if (!info || info->kind == FileKind::Missing) continue;
    if (info->kind != FileKind::Directory) return codes::kRootNotAFolder;
  }
  return InstallResult::success();
}

namespace {

// Whether the writable file `destination` already holds exactly the bytes of `source`.
bool holds_the_same_bytes(FileSystem& fs, const std::string& source, const FileInfo& existing,
                          const std::string& destination) {
  constexpr std::size_t kPiece = 1024 * 1024;
  auto from = fs.lookup(source, /*follow_links=*/true);
  if (!from || from->kind != FileKind::File || existing.kind != FileKind::File ||
      existing.read_only || from->size != existing.size) {
    return false;
  }
  auto a = fs.open_read(source);
  auto b = fs.open_read(destination);
  if (!a || !b) return false;
  Bytes left(kPiece);
  Bytes right(kPiece);
  for (std::uint64_t at = 0; at < from->size;) {
    auto got_left = (*a)->read_at(at, left);
    auto got_right = (*b)->read_at(at, right);
    if (!got_left || !got_right || *got_left != *got_right || *got_left == 0) return false;
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(*got_left),
                    right.begin())) {
      return false;
    }
    at += *got_left;
  }
  return true;
}

}  // namespace

InstallResult install_executable(const std::string& source, const std::string& destination,
                                 FileSystem& fs) {
  auto existing = fs.lookup(destination, /*follow_links=*/false);
  bool destination_exists = false;
  if (existing) {
    if (existing->kind == FileKind::Directory || existing->kind == FileKind::ReparsePoint)
      return codes::kRootNotAFolder;
    destination_exists = existing->kind != FileKind::Missing;
  }
  // A run that changes nothing rewrites no program: the copy and its flush cost more than the
  // comparison, and a scanner would look at the new file again. The flush still makes sure that
  // the bytes found are on the disk.
  if (destination_exists && holds_the_same_bytes(fs, source, *existing, destination)) {
    const std::string kept[] = {destination};
    if (fs.sync_files(kept)) return InstallResult::success();
  }
  const std::string temporary = temporary_of(destination);
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found)
    return codes::kCopyNotPrepared;
  // A full disk is the player's to free, whichever write meets it.
  const auto not_prepared = [](const OsError& os) {
    return os.disk_full ? codes::kNoDiskSpace : codes::kCopyNotPrepared;
  };
  if (auto copied = fs.copy_file(source, temporary); !copied) return not_prepared(copied.error());
  if (!fs.set_read_only(temporary, false)) return codes::kCopyNotPrepared;
  // Flushed before it replaces the old program: a power cut must not leave an empty one.
  const std::string flushed[] = {temporary};
  if (auto synced = fs.sync_files(flushed); !synced) return not_prepared(synced.error());
  if (destination_exists && !fs.set_read_only(destination, false)) return codes::kCopyNotPlaced;
  if (!rename_with_retry(fs, temporary, destination)) return codes::kCopyNotPlaced;
  // The success relies on the rename, which only the flush of its folder makes durable (on
  // Windows too: a rename within a volume is not written through by the move itself).
  if (!fs.sync_directory(parent_of(destination))) return codes::kCopyNotPlaced;
  return InstallResult::success();
}

InstallCode code_of_release_error(const ReleaseError& error) {
  switch (error.kind()) {
    case ErrorKind::Io:
      if (error.os_error().disk_full) return codes::kNoDiskSpace;
      return error.os_error().permission_denied ? codes::kAccessDenied : codes::kReleaseFailed;
    case ErrorKind::Signature:
    case ErrorKind::Integrity:
    case ErrorKind::Rollback:
    case ErrorKind::Expired:
      return codes::kReleaseRejected;
    case ErrorKind::Busy:
      return codes::kInstallationBusy;
    case ErrorKind::Network:
      return codes::kNetworkFailed;
    case ErrorKind::DiskSpace:
      return codes::kNoDiskSpace;
    case ErrorKind::Cancelled:
      return codes::kCancelled;
    case ErrorKind::Invalid:
    case ErrorKind::Unsupported:
      // A release that does not fit under this root may fit under another.
      return error.root_limit_detail() != nullptr ? codes::kRootRefused : codes::kReleaseFailed;
    case ErrorKind::Insecure:
    case ErrorKind::Unsafe:
    case ErrorKind::Mismatch:
    case ErrorKind::NotFound:
    case ErrorKind::NotInstalled:
      return codes::kReleaseFailed;
  }
  return codes::kReleaseFailed;
}

DriverSettings default_settings() {
  DriverSettings settings;
  settings.content_url = std::string(settings::content_url());
  settings.trust_roots_text = std::string(settings::trust_roots_text());
  settings.root_store = settings::root_store();
  settings.executable_path = [] { return current_executable_path(); };
  settings.register_installation = [](const std::string& root) {
    return run_system_script(registration_script(), root, std::nullopt);
  };
  return settings;
}

InstallResult run_install(const std::string& root, const ProgressSink& sink,
                          const CancelFlag& cancel) {
  return run_install(default_settings(), root, sink, cancel);
}

InstallResult run_install(const DriverSettings& settings, const std::string& root_text,
                          const ProgressSink& sink, const CancelFlag& cancel) {
  FileSystem& fs = *settings.fs;
  const std::string root = normalize_install_root(root_text, fs);
  host::HostHooks own_hooks;
  host::HostHooks& hooks = settings.hooks != nullptr ? *settings.hooks : own_hooks;
  if (InstallResult r = validate_install_root(root, fs); !r.ok()) return r;
  // Before anything is made: the state key of another account's profile (a run as root that
  // kept a player's HOME) is refused, not taken over.
  if (!hooks.sealer.check_key_folder()) {
    return InstallResult(codes::kRootNotAFolder,
                         {UnsafeReason::AnotherAccountsState, hooks.sealer.key_folder()});
  }
  if (InstallResult r = check_folders_of_root(fs, root); !r.ok()) return r;
  if (InstallResult r = check_existing_root(fs, root); !r.ok()) return r;
  // Made so that no other account may change them from the moment they exist: what the folder
  // above would pass down (on Windows, modify rights for every user under C:\) never applies.
  if (!create_directories(fs, root, Access::OwnerChanges)) return codes::kAccessDenied;
  // The root may be new: its entry must outlast a power cut as the install in it will.
  (void)fs.sync_directory(parent_of(root));
  // The folder may have been replaced by a link since the first look, or made by someone else
  // just before the program made it.
  if (InstallResult r = validate_install_root(root, fs); !r.ok()) return r;
  if (InstallResult r = secure_root(fs, root); !r.ok()) return r;
  remove_stale_marker_temporaries(fs, root, hooks.clock.now());
  if (auto marked = write_marker(root, fs); !marked) {
    const bool full = marked.error().kind() == ErrorKind::Io && marked.error().os_error().disk_full;
    return full ? codes::kNoDiskSpace : codes::kMarkerNotWritten;
  }

  for (std::size_t k = 0; k < kPackages.size(); ++k) {
    InstallResult installed = install_package(settings, hooks, root, kPackages[k], sink, cancel);
    if (installed.unsafe_folder().reason == UnsafeReason::PathTooLong) {
      // The packages after it may go deeper: the figure must let each of them fit too.
      std::uint64_t room = installed.unsafe_folder().limit;
      for (std::size_t later = k + 1; later < kPackages.size(); ++later) {
        room = std::min(
            room, root_room_of(settings, hooks, root, kPackages[later], cancel).value_or(room));
      }
      return InstallResult(codes::kRootRefused, {UnsafeReason::PathTooLong, {}, room});
    }
    if (!installed.ok()) return installed;
  }

  auto self = settings.executable_path();
  if (!self) return codes::kOwnPathUnknown;
  const std::string uninstaller = path_join(root, kUninstallerExecutable);
  if (!same_path(*self, uninstaller)) {
    if (InstallResult r = install_executable_in_root(root, *self, uninstaller, fs); !r.ok()) {
      return r;
    }
  }
  return settings.register_installation(root);
}

}  // namespace kvn::installer
