// The writing of a release into the served tree, once its manifest is signed and every document
// has been read back: the new packs are moved in from staging, then the signature, the manifest
// and last the channel pointer are written, so that a half-written release is never current. Each
// file is written to a temporary name, flushed and renamed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "file_io.h"
#include "hash.h"
#include "pack_writer.h"
#include "publish_refusal.h"

namespace kst {

// What a release puts into the served tree besides its packs.
struct SignedRelease {
  std::string package;
  std::string channel;
  std::uint32_t version = 0;
  kvn::Bytes manifest;                 // canonical text; stored compressed
  std::string signature;               // the signature document
  kvn::Sha256Digest manifest_sha256;   // of `manifest`, as the pointer names it
  std::optional<std::string> pointer;  // the channel pointer document; none with --no-pointer
};

// Writes the release below `out`; returns the files written, relative to OUT, in the order
// written. A new pack already on the server with the same size is left as it is.
std::expected<std::vector<std::string>, PublishRefusal> write_release(
    const fs::path& out, const std::vector<WrittenPack>& new_packs, const SignedRelease& release);

}  // namespace kst
