// A published tree on disk: the folder OUT whose "update/" holds what the content server serves
// in this layout:
//   update/<package>/<channel>.json                   channel pointer
//   update/manifests/<package>/<version>.json.zst     manifest, zstd
//   update/manifests/<package>/<version>.json.sig     signature document
//   update/packs/<hh>/<hex>.pack                      pack named by its SHA-256
// PublishedTree reads it as the installer reads the server, through kvn::ReleaseSource, so the
// release engineer can run the installer's own checks before upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "manifest/manifest.h"
#include "manifest/pointer.h"
#include "net/release_source.h"

namespace kst {

// Paths below OUT (package and channel must be slugs; callers check with kvn::is_slug).
fs::path pointer_path(const fs::path& out, std::string_view package, std::string_view channel);
fs::path manifest_dir(const fs::path& out, std::string_view package);
fs::path manifest_path(const fs::path& out, std::string_view package, std::uint32_t version);
fs::path signature_path(const fs::path& out, std::string_view package, std::uint32_t version);
fs::path pack_path(const fs::path& out, const kvn::Sha256Digest& pack);

// The channel pointer document as the tool writes it (canonical two-space JSON, no "base").
std::string pointer_document(std::string_view package, std::string_view channel,
                             std::uint32_t version, const kvn::Sha256Digest& manifest_sha256);

// Reads a manifest file: JSON text, or zstd when the name ends in ".zst" (decompressed with the
// 128 MiB cap). Returns the bytes parse_manifest reads; nothing is validated here.
kvn::Result<kvn::Bytes> read_manifest_file(const fs::path& path);

// Versions of `package` that have a stored manifest, ascending.
kvn::Result<std::vector<std::uint32_t>> published_versions(const fs::path& out,
                                                           std::string_view package);

class PublishedTree : public kvn::ReleaseSource, public kvn::PackReader {
 public:
  explicit PublishedTree(fs::path out) : out_(std::move(out)) {}

  kvn::Result<kvn::PointerTarget> fetch_pointer(std::string_view package, std::string_view channel,
                                                std::chrono::milliseconds limit) override;
  kvn::Result<kvn::ManifestDocuments> fetch_manifest(std::string_view package,
                                                     std::uint32_t version) override;
  kvn::PackReader& pack_reader() override { return *this; }
  // Thread-safe: every call opens the pack on its own.
  kvn::Result<kvn::Bytes> fetch_range(const kvn::Sha256Digest& pack, std::uint64_t offset,
                                      std::uint64_t length) override;

  // Size of a pack file, or not found.
  kvn::Result<std::uint64_t> pack_size(const kvn::Sha256Digest& pack) const;

 private:
  fs::path out_;
};

}  // namespace kst
