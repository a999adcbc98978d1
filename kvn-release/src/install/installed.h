// The release of a package that is installed now: the newest version folder, backed by a stored
// manifest that still verifies and still belongs to this installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

struct InstalledRelease {
  std::string package;
  std::uint32_t version = 0;
  Manifest manifest;
  Bytes manifest_bytes;
  Bytes signature_bytes;
  Sha256Digest manifest_sha256;  // of manifest_bytes
  std::string dir;               // packages/<package>/<version>
};

// Only the greatest version folder is tried: when its stored manifest is missing or unreadable,
// its signature does not verify with ctx.trust_roots, it does not parse, or it names another
// version or installation, the package counts as not installed.
std::optional<InstalledRelease> find_installed(const UpdateContext& ctx, std::string_view package,
                                               const ManifestExpectation& expectation);

}  // namespace kvn
