/*
 * Packs a release's manifest and signature into one byte string, seals it and writes it to a path
 * derived from package and version; reading takes the same steps in reverse. Encoding and decoding
 * are a matched pair: the magic, the length field and the order of the parts must change in both
 * together. Failures while writing keep their own error, while reading reduces them to two
 * outcomes, absent or unusable.
 */
#include "install/stored_manifest.h"

#include <zstd.h>

#include <cstring>

#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "net/http_source.h"

namespace kvn {
namespace {

constexpr std::string_view kMagic = "SUM1";
constexpr std::uint32_t kMaxSignaturePart = 4096;
// zstd's default level: a higher one saves little on a manifest, whose digests do not compress,
// and level 9 took 0.66 s for the 19 MiB manifest of a game of 50000 files, on the way to every
// switch.
constexpr int kLevel = 3;
// A stored manifest can hold a 128 MiB manifest whatever the sealed form adds.
constexpr std::uint64_t kMaxStoredFile = 512ull * 1024 * 1024;

}  // namespace

Result<Bytes> encode_stored_manifest(ByteView manifest, ByteView signature) {
  // Decoding applies the same limit, so a longer signature is refused here instead of producing a
  // file that could not be read back.
  if (signature.size() > kMaxSignaturePart) {
    return fail(ReleaseError::invalid(diag::kStoredManifestMalformed));
  }
  // ZSTD_compressBound is the worst case, so the frame fits even when the manifest does not
  // shrink; the resize at the end cuts off the unused tail.
  Bytes out(8 + signature.size() + ZSTD_compressBound(manifest.size()));
  std::memcpy(out.data(), kMagic.data(), 4);
  std::uint32_t n = static_cast<std::uint32_t>(signature.size());
  // Shifting fixes the byte order whatever the machine: a 300-byte signature is written as 2C 01
  // 00 00, and its frame starts at byte 308.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (!signature.empty()) std::memcpy(out.data() + 8, signature.data(), signature.size());
  std::size_t at = 8 + signature.size();
  std::size_t z =
      ZSTD_compress(out.data() + at, out.size() - at, manifest.data(), manifest.size(), kLevel);
  if (ZSTD_isError(z)) {
    OsError os;
    os.text = ZSTD_getErrorName(z);
    return fail(ReleaseError::io(diag::kStoredManifestNotCompressed, os));
  }
  out.resize(at + z);
  return out;
}

// The file is touched only once the sealed bytes are complete, so a failure to encode or seal
// leaves an earlier copy as it was.
Status write_stored_manifest(const UpdateContext& ctx, std::string_view package,
                             std::uint32_t version, ByteView manifest, ByteView signature) {
  auto plain = encode_stored_manifest(manifest, signature);
  if (!plain) return fail(std::move(plain.error()));
  auto sealed = ctx.sealer->protect(*plain);
  if (!sealed) return fail(std::move(sealed.error()));
  return write_atomic(*ctx.fs, stored_manifest_path(ctx.root, package, version), *sealed);
}

Result<ManifestDocuments> decode_stored_manifest(ByteView plain) {
  auto bad = [] { return fail(ReleaseError::invalid(diag::kStoredManifestMalformed)); };
  if (plain.size() < 8 || std::memcmp(plain.data(), kMagic.data(), 4) != 0) return bad();
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(plain[4 + i]) << (8 * i);
  // The size check above keeps size() - 8 from wrapping. Of 20 bytes, at most 12 can be signature.
  if (n > kMaxSignaturePart || n > plain.size() - 8) return bad();
  auto manifest = decompress_manifest(plain.subspan(8 + n));
  if (!manifest) return fail(std::move(manifest.error()));
  ByteView sig = plain.subspan(8, n);
  return ManifestDocuments{std::move(*manifest), Bytes(sig.begin(), sig.end())};
}

std::expected<ManifestDocuments, StoredManifestProblem> read_stored_manifest(
    const UpdateContext& ctx, std::string_view package, std::uint32_t version) {
  const std::string path = stored_manifest_path(ctx.root, package, version);
  auto info = ctx.fs->lookup(path, false);
  // A failed lookup does not count as Missing; the read below then decides.
  if (info && info->kind == FileKind::Missing) {
    return std::unexpected(StoredManifestProblem::Missing);
  }
  auto sealed = ctx.fs->read_file(path, kMaxStoredFile);
  if (!sealed) {
    // The file can disappear between the lookup and the read, so not_found is still Missing.
    return std::unexpected(sealed.error().not_found ? StoredManifestProblem::Missing
                                                    : StoredManifestProblem::Unreadable);
  }
  auto plain = ctx.sealer->unprotect(*sealed);
  if (!plain) return std::unexpected(StoredManifestProblem::Unreadable);
  auto docs = decode_stored_manifest(*plain);
  if (!docs) return std::unexpected(StoredManifestProblem::Unreadable);
  return std::move(*docs);
}

}  // namespace kvn
