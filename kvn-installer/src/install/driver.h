// The install driver: turns one folder into a working installation. It validates and prepares
// the folder, writes the marker, installs "launcher" and then "game" through the release
// library, places the launcher and an uninstaller copy of the setup program in the folder and
// registers the installation. The first failing step decides the one code it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "host/folder_in_use.h"
#include "install/install_result.h"
#include "install/progress.h"
#include "install/root_spelling.h"
#include "net/http.h"
#include "platform/fs.h"
#include "update_context.h"

namespace kvn::host {
struct HostHooks;
}

namespace kvn::installer {

inline constexpr const char* kLauncherExecutable = "KestruneLauncher.exe";
inline constexpr const char* kUninstallerExecutable = "KST-Uninstall.exe";

// Refuses what cannot be an install root: not absolute, fewer than four components, a line
// break or double quote, "." or ".." or (Windows) a name of dots and spaces alone (I201); the path
// or an existing ancestor being a file or a link (I202).
InstallResult validate_install_root(const std::string& root, FileSystem& fs = FileSystem::native());

// Places a copy of `source` at `destination` through a ".installing" sibling and a replacing
// rename, so that a running copy, a crash or a power cut never leaves a half-written program:
// the copy is flushed before the rename, and the rename made durable after it.
InstallResult install_executable(const std::string& source, const std::string& destination,
                                 FileSystem& fs = FileSystem::native());

// The single place where release errors become the setup program's codes.
InstallCode code_of_release_error(const ReleaseError& error);

// What the driver takes from the build and the system. The product uses default_settings();
// tests replace the parts they control.
struct DriverSettings {
  std::string content_url;
  std::string trust_roots_text;
  std::shared_ptr<const RootStore> root_store;
  FileSystem* fs = &FileSystem::native();
  host::HostHooks* hooks = nullptr;
  std::function<std::expected<std::string, OsError>()> executable_path;
  // Runs the registration script for the root and waits for it (I219, I220).
  std::function<InstallResult(const std::string& root)> register_installation;
  // Whether a process runs the given program file (root/KestruneLauncher.exe, which the install
  // replaces: I228 while it runs).
  std::function<bool(const std::string& program)> program_running = host::program_in_use;
};

DriverSettings default_settings();

InstallResult run_install(const std::string& root, const ProgressSink& sink,
                          const CancelFlag& cancel);
InstallResult run_install(const DriverSettings& settings, const std::string& root,
                          const ProgressSink& sink, const CancelFlag& cancel);

}  // namespace kvn::installer
