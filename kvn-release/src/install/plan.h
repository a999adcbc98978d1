// Planning a build: which file objects of a release are missing, and for every chunk of them
// where its bytes will come from (a chunk file left on disk, a file object an installed release
// already has, or a download). Also the checks that run before a build: path lengths and
// free space.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "install/layout.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

enum class ChunkSource : std::uint8_t { Local = 0, Download = 1, Seed = 2 };

// Where a chunk's bytes lie inside another file object.
struct SeedLocation {
  ObjectKey key;
  std::uint64_t object_length = 0;
  std::uint64_t body_offset = 0;  // from the start of the body, after the prefix
};

struct ChunkStep {
  std::uint32_t chunk = 0;  // index into the manifest's chunks
  ChunkSource source = ChunkSource::Download;
  SeedLocation seed;  // for Seed steps
};

struct FileJob {
  std::uint32_t file = 0;  // index into the manifest's files
  ObjectKey key;
  std::vector<ChunkStep> steps;  // one per entry of the file's chunks, repeats included
};

struct BuildPlan {
  std::vector<FileJob> files;  // manifest order, one per distinct missing object
  // Chunk index -> position in `files` of the last job that uses the chunk.
  std::unordered_map<std::uint32_t, std::size_t> chunk_last_user;
  std::uint64_t files_present = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t assemble_bytes = 0;
  // The files a tree of the release is made of (identical ones each time), which a volume
  // without hard links holds once more as copies beside their objects.
  std::uint64_t placed_bytes = 0;
  std::uint64_t seed_chunks = 0;
  std::uint64_t local_chunks = 0;
};

// Chunk digest -> the first place its bytes were seen in a file object: the newest installed
// release of every installed package (by ascending package name), then the release at hand.
class SeedIndex {
 public:
  static SeedIndex build(const UpdateContext& ctx, const Manifest& manifest);
  const SeedLocation* find(const Sha256Digest& chunk) const;

 private:
  void add(const Manifest& manifest);

  std::unordered_map<Sha256Digest, SeedLocation, DigestHash> locations_;
  std::unordered_set<ObjectKey, ObjectKeyHash> indexed_;
};

// The longest placed path must fit Windows' 260-character limit (in UTF-16 units, as Windows
// counts), with room for the names the engine adds: Invalid diag::kPathTooLongForRoot, with the
// length the root may have (RootLimitDetail) when a shorter root would do. The same limit on
// every system, so that a release installs wherever it installs on Windows.
Status check_path_length(const UpdateContext& ctx, std::string_view package,
                         const Manifest& manifest);
// How many characters a root may have for `manifest` to pass check_path_length; nothing when
// no root would do.
std::optional<std::uint64_t> root_room(std::string_view package, const Manifest& manifest);

// A file larger than the root's volume can hold (FAT32: 4 GiB less one byte) would fail once it
// has been downloaded: Unsupported diag::kFileTooLargeForVolume before, with the volume's limit
// and file system (RootLimitDetail). A volume that cannot be asked is no failure.
Status check_volume_holds(const UpdateContext& ctx, const Manifest& manifest);

BuildPlan plan(const UpdateContext& ctx, const Manifest& manifest);

// Room for the assembled files, one batch of chunk files and a fixed headroom, and on a volume
// without hard links the copies of the tree's files; DiskSpace when the free-space query
// answers with less. An unanswered query is no failure.
Status check_space(const UpdateContext& ctx, const BuildPlan& plan);

}  // namespace kvn
