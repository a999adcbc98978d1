// The head of a release manifest as the tests and benchmarks make them: the game's client for
// 64-bit Windows on the stable channel, chunked with the standard sizes. Header-only, so that
// the benchmarks, which link no test support, share it too.
#pragma once

#include <cstdint>
#include <string>

#include "manifest/manifest.h"

namespace kvn::test {

// The oldest updater the tests' releases ask for.
inline constexpr std::uint32_t kTestMinUpdaterVersion = 29;

// A manifest of release `version` of "game" with the identity and chunking filled in; the dates,
// builds, label, launch file, packs, chunks and files are the caller's.
inline Manifest manifest_head(std::uint32_t version) {
  Manifest m;
  m.format = std::string(kManifestFormat);
  m.product = "kestrune-client";
  m.package = "game";
  m.channel = "stable";
  m.platform = "windows-x64";
  m.version = version;
  m.release_id = "game-" + std::to_string(version);
  m.min_updater_version = kTestMinUpdaterVersion;
  m.chunking = {std::string(kChunkingAlgorithm), kChunkMin, kChunkAvg, kChunkMax};
  return m;
}

}  // namespace kvn::test
