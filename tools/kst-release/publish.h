// publish: turns a folder into a signed release of one package in the server layout below
// OUT/update (see published_tree.h).
//
// Order of work, so that a half-published release is never current:
//  1. scan the folder (links and special files refused) and check the release's metadata and
//     file names by reading a skeleton manifest with kvn::parse_manifest: an invalid release is
//     refused before anything is written;
//  2. refuse a version that is already published; read the package's earlier manifests to
//     learn which chunks the server already has (chunk_catalogue.h);
//  3. cut every file with FastCDC, hash each chunk, and store each chunk the server does not
//     have yet: zstd when that is smaller, else raw (a chunk that zstd level 1 cannot shrink is
//     not tried at the chosen level), appended to packs of at most 256 MiB in a staging folder.
//     Files are streamed; at most one batch of 16 chunks is held in memory (pack_assignment.h);
//  4. write the manifest canonically, read it back with kvn::parse_manifest, sign it and check
//     the signature;
//  5. move the new packs into place, write the signature and the manifest, and last the channel
//     pointer (unless --no-pointer). Each file is written to a temporary name, flushed and
//     renamed (release_writer.h).
// The same folder, key and options give byte-identical output, whatever the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <vector>

#include "expectation.h"
#include "file_io.h"
#include "hash.h"
#include "host/installer_identity.h"
#include "publish_refusal.h"

namespace kst {

struct PublishOptions {
  fs::path input;
  fs::path out;
  fs::path key;
  std::string package;
  std::uint32_t version = 0;
  std::string channel = "stable";
  std::string product = std::string(kvn::host::kInstallerProduct);
  std::string platform = std::string(kvn::host::kInstallerPlatform);
  std::optional<std::string> release_id;  // default "<package>-<version>"
  std::string label;                      // default empty
  std::optional<std::string> created;     // default SOURCE_DATE_EPOCH, else now
  std::optional<std::string> not_after;   // default created + valid_days
  std::uint32_t valid_days = 365;
  std::uint32_t min_updater_version = kvn::host::kInstallerUpdaterVersion;
  std::optional<std::string> native_build;      // default the version number
  std::optional<std::string> content_version;   // default the version number
  std::optional<std::string> launch_exe;        // default the only *.exe file
  std::map<std::string, std::string> prefixes;  // path -> lower-case hex
  std::set<std::string> mutable_files;
  int zstd_level = 19;
  unsigned threads = 0;  // 0: one per core, at most 8
  bool write_pointer = true;
  std::uint64_t max_pack_size = 256ull * 1024 * 1024;
  Lifetime lifetime;  // checked against the real clock, whatever `created` says
};

struct PublishSummary {
  std::uint32_t version = 0;
  std::string created;
  std::string not_after;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;            // sum of file sizes
  std::uint64_t chunks = 0;           // distinct chunks in the manifest
  std::uint64_t new_chunks = 0;       // stored by this run
  std::uint64_t reused_chunks = 0;    // already on the server from earlier releases
  std::uint64_t new_chunk_bytes = 0;  // decoded size of the new chunks
  std::uint64_t stored_bytes = 0;     // bytes written into new packs
  std::uint64_t packs_written = 0;
  std::uint64_t packs_reused = 0;
  std::uint64_t manifest_bytes = 0;
  kvn::Sha256Digest manifest_sha256;
  std::string key_id;
  bool pointer_written = false;
  std::vector<std::string> written;  // files written, relative to OUT, in the order written
};

std::expected<PublishSummary, PublishRefusal> publish(const PublishOptions& options);

}  // namespace kst
