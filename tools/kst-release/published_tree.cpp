/*
 * Maps packages, channels, versions and pack digests to paths below OUT/update, and reads what is
 * stored there. PublishedTree answers its fetch calls from these files: it checks the request
 * first, then that the file exists, then reads it under a size limit, and it reports failures as
 * the release source would. Signatures are not checked here, so a caller must verify the manifest
 * bytes it gets before trusting them. The class adds no state but the root path, so its calls need
 * no particular order.
 */
#include "published_tree.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "diag_codes.h"
#include "manifest/names.h"
#include "net/net_codes.h"
#include "shown_name.h"
#include "trust.h"
#include "zstd_codec.h"

namespace kst {
namespace {

// What the release source checks before it asks the server.
bool names_ok(std::string_view package) {
  return kvn::is_slug(package);
}

// The refusal names the file relative to OUT, so it reads the same wherever OUT lies.
// lexically_relative works on the path text alone and so does not need the file to exist.
kvn::ReleaseError missing(const fs::path& out, const fs::path& path) {
  return kvn::ReleaseError::not_found(shown_name(path_text(path.lexically_relative(out))));
}

}  // namespace

fs::path pointer_path(const fs::path& out, std::string_view package, std::string_view channel) {
  return out / "update" / path_from_utf8(package) / path_from_utf8(std::string(channel) + ".json");
}

fs::path manifest_dir(const fs::path& out, std::string_view package) {
  return out / "update" / "manifests" / path_from_utf8(package);
}

fs::path manifest_path(const fs::path& out, std::string_view package, std::uint32_t version) {
  // to_string writes no leading zeros, so version 7 has the one name 7.json.zst.
  // published_versions relies on this when it turns names back into numbers.
  return manifest_dir(out, package) / (std::to_string(version) + ".json.zst");
}

fs::path signature_path(const fs::path& out, std::string_view package, std::uint32_t version) {
  return manifest_dir(out, package) / (std::to_string(version) + ".json.sig");
}

fs::path pack_path(const fs::path& out, const kvn::Sha256Digest& pack) {
  // The folder is the first two hex digits of the digest, which spreads the packs over at most 256
  // folders.
  std::string hex = kvn::to_hex(pack);
  return out / "update" / "packs" / hex.substr(0, 2) / (hex + ".pack");
}

std::string pointer_document(std::string_view package, std::string_view channel,
                             std::uint32_t version, const kvn::Sha256Digest& manifest_sha256) {
  // The names go in without JSON escaping, which is why they must be slugs.
  return "{\n  \"package\": \"" + std::string(package) + "\",\n  \"channel\": \"" +
         std::string(channel) + "\",\n  \"version\": " + std::to_string(version) +
         ",\n  \"manifestSha256\": \"" + kvn::to_hex(manifest_sha256) + "\"\n}\n";
}

kvn::Result<kvn::Bytes> read_manifest_file(const fs::path& path) {
  if (path.extension() != ".zst") return read_file_limited(path, kvn::kMaxManifestBytes);
  auto packed = read_file_limited(path, kMaxCompressedManifestBytes);
  if (!packed) return packed;
  // An over-long file is refused before any decompression; one of exactly the limit goes on.
  if (packed->size() > kMaxCompressedManifestBytes) {
    // What the release source reports for a body over its limit.
    return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kBodyTooLong));
  }
  // The limit on the packed size does not bound the result, since a small zstd file can expand
  // enormously. This second cap does.
  return zstd_decompress_capped(*packed, kvn::kMaxManifestBytes);
}

kvn::Result<std::vector<std::uint32_t>> published_versions(const fs::path& out,
                                                           std::string_view package) {
  std::vector<std::uint32_t> versions;
  fs::path dir = manifest_dir(out, package);
  std::error_code ec;
  // A package that was never published has no folder; that is an empty list, not an error.
  if (!fs::exists(dir, ec)) return versions;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    constexpr std::string_view kSuffix = ".json.zst";
    if (!name.ends_with(kSuffix)) continue;
    std::string_view digits(name.data(), name.size() - kSuffix.size());
    std::uint32_t v = 0;
    auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Only names that manifest_path could have written count. "12a" stops before the end,
    // "4294967296" overflows, and "007" parses as 7 but does not print back as "007", so all three
    // are skipped.
    if (err != std::errc() || end_ptr != digits.data() + digits.size() || v == 0 ||
        std::to_string(v) != digits) {
      continue;
    }
    versions.push_back(v);
  }
  // An error ends the loop early; without this test a partial list would pass for the full one.
  if (ec) return kvn::fail(io_error(dir, ec));
  // Directory iteration has no defined order.
  std::sort(versions.begin(), versions.end());
  return versions;
}

kvn::Result<kvn::PointerTarget> PublishedTree::fetch_pointer(std::string_view package,
                                                             std::string_view channel,
                                                             std::chrono::milliseconds) {
  // Both names become parts of a path, so they are checked before it is built.
  if (!names_ok(package) || !kvn::is_slug(channel)) {
    return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kPackageNameNotSlug));
  }
  fs::path path = pointer_path(out_, package, channel);
  std::error_code ec;
  if (!fs::exists(path, ec)) return kvn::fail(missing(out_, path));
  auto text = read_file_limited(path, kvn::kMaxPointerBytes);
  if (!text) return kvn::fail(std::move(text.error()));
  return kvn::parse_channel_pointer(*text, package, channel);
}

kvn::Result<kvn::ManifestDocuments> PublishedTree::fetch_manifest(std::string_view package,
                                                                  std::uint32_t version) {
  if (!names_ok(package)) {
    return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kPackageNameNotSlug));
  }
  fs::path mpath = manifest_path(out_, package, version);
  fs::path spath = signature_path(out_, package, version);
  std::error_code ec;
  if (!fs::exists(mpath, ec)) return kvn::fail(missing(out_, mpath));
  auto manifest = read_manifest_file(mpath);
  if (!manifest) return kvn::fail(std::move(manifest.error()));
  if (!fs::exists(spath, ec)) return kvn::fail(missing(out_, spath));
  auto signature = read_file_limited(spath, kvn::kMaxSignatureBytes);
  if (!signature) return kvn::fail(std::move(signature.error()));
  // The manifest is returned decompressed: the signature and the pointer's digest are over the
  // JSON bytes, not over the .zst file.
  return kvn::ManifestDocuments{std::move(*manifest), std::move(*signature)};
}

kvn::Result<std::uint64_t> PublishedTree::pack_size(const kvn::Sha256Digest& pack) const {
  fs::path path = pack_path(out_, pack);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link or a folder in the pack's place
  // counts as missing.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return kvn::fail(missing(out_, path));
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return kvn::fail(io_error(path, ec));
  return size;
}

kvn::Result<kvn::Bytes> PublishedTree::fetch_range(const kvn::Sha256Digest& pack,
                                                   std::uint64_t offset, std::uint64_t length) {
  // The release source's limits: 1 to 64 MiB, and the end must not overflow.
  if (length == 0 || length > (std::uint64_t{64} << 20) || offset > UINT64_MAX - (length - 1)) {
    return kvn::fail(kvn::ReleaseError::invalid(kvn::diag::kRangeLengthOutOfRange));
  }
  fs::path path = pack_path(out_, pack);
  auto size = pack_size(pack);
  if (!size) return kvn::fail(std::move(size.error()));
  if (offset + length > *size) {
    // What the server answers for a range past the end of the file.
    return kvn::fail(kvn::ReleaseError::network(kvn::diag::kStatusRefused));
  }
  // Cleared so that a failed open does not report an error left over from an earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kvn::fail(io_error(path, errno));
  in.seekg(static_cast<std::streamoff>(offset));
  kvn::Bytes out(static_cast<std::size_t>(length));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  // The size was checked before the open, so a short read here means the file changed in between
  // or could not be read.
  if (static_cast<std::uint64_t>(in.gcount()) != length) {
    return kvn::fail(kvn::ReleaseError::network(kvn::diag::kRangeShort));
  }
  return out;
}

}  // namespace kst
