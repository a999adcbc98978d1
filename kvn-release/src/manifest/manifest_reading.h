// Internal to the manifest module: the strict reading step of parse_manifest.
#pragma once

#include "manifest/manifest.h"

namespace kvn::manifest_detail {

// Reads the JSON value without validating it; failures are already collapsed into one error.
Result<Manifest> read_manifest(ByteView bytes);

}  // namespace kvn::manifest_detail
