#include "install/driver.h"

#include <array>
#include <charconv>

#include "host/folder_in_use.h"
#include "host/host_context.h"
#include "host/installer_identity.h"
#include "install/fileops.h"
#include "install/marker.h"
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
InstallResult check_existing_root(FileSystem& fs, const std::string& root) {
  auto info = fs.lookup(root, /*follow_links=*/false);
  if (!info || info->kind != FileKind::Directory) return std::nullopt;
  if (marker_matches(root, fs)) return std::nullopt;
  auto entries = fs.list(root);
  if (!entries) return "I203";
  // A marker being written by another installer into the same new folder right now is ours,
  // not the player's: that installer's marker will match in a moment, and the root lock
  // serializes the rest.
  const std::string marker_temporary = std::string(kMarkerName) + ".tmp-";
  for (const DirEntry& entry : *entries) {
    if (!entry.name.starts_with(marker_temporary)) return "I204";
  }
  return std::nullopt;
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

InstallResult install_package(const DriverSettings& settings, host::HostHooks& hooks,
                              const std::string& root, std::string_view package,
                              const ProgressSink& sink, const CancelFlag& cancel) {
  const std::string name(package);
  if (sink) sink(name, ProgressReport{});
  auto base = parse_base_url(settings.content_url);
  if (!base) return "I214";
  auto trust = parse_trust_roots(settings.trust_roots_text);
  if (!trust) return "I215";
  if (!is_slug(package)) return "I216";
  auto source = open_release_source(*base, kChannel, settings.root_store, &cancel);
  if (!source) return "I216";

  ProgressAggregator aggregator(name, sink);
  UpdateContext ctx = host::installer_context(
      hooks, root, *trust, **source,
      [&aggregator](const ProgressEvent& event) { aggregator.report(event); }, cancel);
  ctx.fs = settings.fs;
  if (auto result = update(ctx, package); !result) return code_of_release_error(result.error());

  if (package != "launcher") return std::nullopt;
  auto place = resolve_launch_target(ctx, package);
  if (!place) return "I208";
  // A running launcher cannot be replaced on Windows (and on POSIX would go on running the old
  // program): the player is told to close it, as for a game in use, rather than that the
  // installation failed. Asked again after a failed replacement, for one started meanwhile.
  const std::string launcher = path_join(root, kLauncherExecutable);
  if (settings.program_running(launcher)) return "I228";
  InstallResult placed = install_executable(place->target.path, launcher, *settings.fs);
  if (placed == "I210" && settings.program_running(launcher)) return "I228";
  return placed;
}

}  // namespace

std::string normalize_install_root(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::string root(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
  const std::string_view separators = preferred_separator() == '\\' ? "\\/" : "/";
  while (root.size() > 1 && separators.find(root.back()) != std::string_view::npos) {
    // Only separators that follow a name go: "C:\" and "/" stay what they are.
    if (split_path(std::string_view(root).substr(0, root.size() - 1)).names.empty()) break;
    root.pop_back();
  }
  return root;
}

InstallResult validate_install_root(const std::string& root, FileSystem& fs) {
  PathParts parts = split_path(root);
  if (!parts.absolute() || parts.component_count() < 4 || has_forbidden_character(root))
    return "I201";
  for (const std::string& name : parts.names) {
    if (name == "." || name == "..") return "I201";
  }
  for (std::size_t count = parts.names.size() + 1; count-- > 0;) {
    const std::string path = count == parts.names.size() ? root : parts.ancestor(count);
    auto info = fs.lookup(path, /*follow_links=*/false);
    if (!info || info->kind == FileKind::Missing) continue;
    if (info->kind != FileKind::Directory) return "I202";
  }
  return std::nullopt;
}

InstallResult install_executable(const std::string& source, const std::string& destination,
                                 FileSystem& fs) {
  auto existing = fs.lookup(destination, /*follow_links=*/false);
  bool destination_exists = false;
  if (existing) {
    if (existing->kind == FileKind::Directory || existing->kind == FileKind::ReparsePoint)
      return "I202";
    destination_exists = existing->kind != FileKind::Missing;
  }
  const std::string temporary = temporary_of(destination);
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found)
    return "I209";
  if (!fs.copy_file(source, temporary)) return "I209";
  if (!fs.set_read_only(temporary, false)) return "I209";
  // Flushed before it replaces the old program: a power cut must not leave an empty one.
  const std::string flushed[] = {temporary};
  if (!fs.sync_files(flushed, parent_of(destination))) return "I209";
  if (destination_exists && !fs.set_read_only(destination, false)) return "I210";
  if (!rename_with_retry(fs, temporary, destination)) return "I210";
  (void)fs.sync_directory(parent_of(destination));
  return std::nullopt;
}

InstallCode code_of_release_error(const ReleaseError& error) {
  switch (error.kind()) {
    case ErrorKind::Io:
      return error.os_error().permission_denied ? "I205" : "I207";
    case ErrorKind::Signature:
    case ErrorKind::Integrity:
    case ErrorKind::Rollback:
    case ErrorKind::Expired:
      return "I229";
    case ErrorKind::Busy:
      return "I228";
    case ErrorKind::Network:
      return "I226";
    case ErrorKind::DiskSpace:
      return "I227";
    case ErrorKind::Cancelled:
      return "I225";
    case ErrorKind::Invalid:
    case ErrorKind::Insecure:
    case ErrorKind::Unsafe:
    case ErrorKind::Mismatch:
    case ErrorKind::NotFound:
    case ErrorKind::Unsupported:
    case ErrorKind::NotInstalled:
      return "I207";
  }
  return "I207";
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
  const std::string root = normalize_install_root(root_text);
  FileSystem& fs = *settings.fs;
  if (auto code = validate_install_root(root, fs)) return code;
  if (auto code = check_existing_root(fs, root)) return code;
  if (!create_directories(fs, root)) return "I205";
  // The root may be new: its entry must outlast a power cut as the install in it will.
  (void)fs.sync_directory(parent_of(root));
  // The folder may have been replaced by a link since the first look.
  if (auto code = validate_install_root(root, fs)) return code;
  host::HostHooks own_hooks;
  host::HostHooks& hooks = settings.hooks != nullptr ? *settings.hooks : own_hooks;
  remove_stale_marker_temporaries(fs, root, hooks.clock.now());
  if (!write_marker(root, fs)) return "I206";

  for (const char* package : kPackages) {
    if (auto code = install_package(settings, hooks, root, package, sink, cancel)) return code;
  }

  auto self = settings.executable_path();
  if (!self) return "I211";
  const std::string uninstaller = path_join(root, kUninstallerExecutable);
  if (!same_path(*self, uninstaller)) {
    if (auto code = install_executable(*self, uninstaller, fs)) return code;
  }
  return settings.register_installation(root);
}

}  // namespace kvn::installer
