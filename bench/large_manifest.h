// A generated release manifest shaped like a large game's: many small files and some large
// ones, content-defined chunks of 256 KiB to 4 MiB stored raw or zstd in packs of up to
// 256 MiB, folders several levels deep, a few prefixed and mutable files. It is valid; its
// canonical text is what the content server would serve.
#pragma once

#include <cstddef>
#include <cstdint>

#include "manifest/manifest.h"

namespace kst::bench {

kvn::Manifest make_large_manifest(std::size_t files, std::size_t chunks, std::uint64_t seed);

}  // namespace kst::bench
