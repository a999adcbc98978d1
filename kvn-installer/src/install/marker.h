// The installation marker root/.kst-install.json: declares the folder an installation made by
// this setup program for exactly this path. A folder without a matching marker is foreign: the
// installer will not fill it and the uninstaller will not empty it.
#pragma once

#include <string>

#include "bytes.h"
#include "error.h"
#include "kst_version.h"
#include "platform/fs.h"

namespace kvn::installer {

inline constexpr const char* kMarkerName = ".kst-install.json";
inline constexpr const char* kMarkerProduct = "kestrune-install-v1";
// The setup program's version (1.0.27), set by the build.
inline constexpr const char* kSetupVersion = kst::kProductVersion;

// {"product":"kestrune-install-v1","root":<root>,"version":"1.0.27"}: compact, no final line
// break. `root` is kept exactly as given.
std::string marker_text(const std::string& root);

Status write_marker(const std::string& root, FileSystem& fs = FileSystem::native());

// True only when the marker is one JSON object (white space after it at most) whose product
// is the tag and whose root equals `root` (a spelling made by normalize_install_root) byte for
// byte, or once it too is so spelled. Any failure reads as no marker.
bool marker_matches(const std::string& root, FileSystem& fs = FileSystem::native());

// The same check on the marker in the held `folder` itself, read without following a link.
bool marker_matches_in(FileSystem& fs, OpenFolder& folder, const std::string& root);

// The same check on a marker's bytes already read.
bool marker_bytes_match(ByteView bytes, const std::string& root);

}  // namespace kvn::installer
