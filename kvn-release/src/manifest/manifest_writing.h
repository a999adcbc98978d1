// Internal to the manifest module: the canonical comparison step of parse_manifest.
#pragma once

#include "manifest/manifest.h"

namespace kvn::manifest_detail {

// True when `input` is exactly the canonical spelling of `m` followed by one line feed.
bool equals_canonical(const Manifest& m, ByteView input);

}  // namespace kvn::manifest_detail
