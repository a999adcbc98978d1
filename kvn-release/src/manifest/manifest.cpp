/*
 * Turns manifest bytes into a Manifest whose parts agree with each other, and separately checks
 * such a manifest against what the caller expects. Parsing goes from size limit to reading,
 * validation and finally the comparison with the canonical spelling, and the first failure is
 * returned. Validation also fills in the decoded prefixes, so it changes the manifest it checks.
 * Its steps build on one another: entry counts are bounded before the chunk table is allocated,
 * and chunk sizes are checked before files add them up.
 */
#include "manifest/manifest.h"

#include <bit>
#include <string>
#include <unordered_set>

#include "manifest/manifest_codes.h"
#include "manifest/manifest_reading.h"
#include "manifest/manifest_writing.h"
#include "manifest/names.h"
#include "manifest/timestamp.h"

namespace kvn {
namespace {

Status invalid(const char* code) { return fail(ReleaseError::invalid(code)); }

// Chunk numbers in an open-addressed table keyed by their digest: four bytes a slot instead of a
// node per digest, which matters at a million chunks.
class DigestIndexSet {
 public:
  // At least 2n + 2 slots, rounded up to a power of two, so a mask replaces the modulo and an
  // empty slot always remains to end a probe. A million chunks give 2097152 slots, 8 MiB. The
  // chunk vector is held by reference and must not change while the set is in use.
  explicit DigestIndexSet(const std::vector<ChunkRef>& chunks)
      : chunks_(chunks), slots_(std::bit_ceil(chunks.size() * 2 + 2), kEmpty) {}

  // Inserts chunk `index`; false when an earlier chunk has the same digest.
  bool insert(std::uint32_t index) {
    const Sha256Digest& d = chunks_[index].sha256;
    std::size_t mask = slots_.size() - 1;
    // Linear probing: on a collision the next slot is tried, wrapping at the end. Slots hold only
    // chunk numbers, so the full digest is compared through chunks_.
    for (std::size_t i = DigestHash{}(d) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = index;
        return true;
      }
      if (chunks_[slots_[i]].sha256 == d) return false;
    }
  }

 private:
  // Cannot be mistaken for a chunk number, since validate() limits the count to kMaxChunks before
  // the table is built.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  const std::vector<ChunkRef>& chunks_;
  std::vector<std::uint32_t> slots_;
};

// The transparent hash lets a string_view be looked up without first building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Folds ASCII letters only; other bytes stay as they are.
std::string fold(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

Status check_chunks(const Manifest& m) {
  DigestIndexSet seen(m.chunks);
  for (std::uint32_t i = 0; i < m.chunks.size(); ++i) {
    const ChunkRef& c = m.chunks[i];
    if (!seen.insert(i)) return invalid(diag::kChunkListedTwice);
    if (c.size == 0 || c.size > kChunkMax) return invalid(diag::kChunkSizeOutOfRange);
    if (c.pack >= m.packs.size()) return invalid(diag::kChunkPackUnknown);
    // A raw chunk is stored at its exact size, and a compressed one must be strictly smaller: 1000
    // bytes stored as 1000 are valid only as Raw.
    bool stored_ok = c.codec == Codec::Raw ? c.stored == c.size : c.stored >= 1 && c.stored < c.size;
    std::uint64_t end = c.offset + c.stored;
    // The first comparison on `end` catches a 64-bit wrap, which could otherwise pass as a small
    // end. In a pack of 1000 bytes, offset 900 with 100 stored bytes ends at 1000 and is accepted;
    // 101 is not.
    if (!stored_ok || end < c.offset || end > m.packs[c.pack].size) {
      return invalid(diag::kChunkOutsidePack);
    }
  }
  return {};
}

// Must run after check_chunks, which has limited every chunk's size; the sums below depend on it.
Status check_files(Manifest& m) {
  StringSet folded_files;
  folded_files.reserve(m.files.size());
  StringSet folded_dirs;
  bool launch_found = false;
  const std::string* previous = nullptr;
  for (FileEntry& f : m.files) {
    const std::string& path = f.path.str();
    // Strict order also rules out the same path twice.
    if (previous != nullptr && !(path > *previous)) return invalid(diag::kFilesOutOfOrder);
    previous = &path;

    std::string folded = fold(path);
    // Collects every parent folder: "a/b/c" adds "a" and "a/b". This has to come before `folded`
    // is moved into the set, because `dir` points into it.
    for (std::size_t slash = folded.find('/'); slash != std::string::npos;
         slash = folded.find('/', slash + 1)) {
      std::string_view dir(folded.data(), slash);
      if (folded_dirs.find(dir) == folded_dirs.end()) folded_dirs.emplace(dir);
    }
    if (!folded_files.insert(std::move(folded)).second) {
      return invalid(diag::kFileNamesDifferInCase);
    }

    // Upper-case digits are refused so that a prefix has one spelling only.
    if (f.prefix_hex.size() > 30 || has_upper(f.prefix_hex)) return invalid(diag::kPrefixInvalid);
    auto prefix = from_hex(f.prefix_hex);
    if (!prefix) return fail(std::move(prefix.error()));
    if (!prefix->empty() && f.size == 0) return invalid(diag::kPrefixOnEmptyFile);
    f.prefix = std::move(*prefix);

    std::uint64_t sum = 0;
    for (std::uint32_t n : f.chunks) {
      if (n >= m.chunks.size()) return invalid(diag::kFileChunkUnknown);
      sum += m.chunks[n].size;  // at most 2^32 chunks of 2^22 bytes: cannot overflow
    }
    // As no chunk is empty, a file of size 0 must list no chunks.
    if (sum != f.size) return invalid(diag::kFileSizeNotChunkSum);
    if (path == m.launch_exe.str()) launch_found = true;
  }
  if (!launch_found) return invalid(diag::kLaunchFileNotListed);
  // Waits until all files are known, because the folder can come first: "Data/x" sorts before the
  // file "data", and both fold to "data".
  for (const std::string& dir : folded_dirs) {
    if (folded_files.contains(dir)) return invalid(diag::kFileFolderNameClash);
  }
  return {};
}

Status validate(Manifest& m) {
  // Checked first, so a manifest of another format is reported as unsupported, not as invalid for
  // some later detail.
  if (m.format != kManifestFormat) {
    return fail(ReleaseError::unsupported(diag::kManifestFormatWrong));
  }
  const Chunking& c = m.chunking;
  if (c.algorithm != kChunkingAlgorithm || c.min != kChunkMin || c.avg != kChunkAvg ||
      c.max != kChunkMax) {
    return invalid(diag::kChunkingWrong);
  }
  for (const std::string* s : {&m.product, &m.package, &m.channel, &m.platform, &m.release_id}) {
    if (!is_slug(*s)) return invalid(diag::kIdentityNotSlug);
  }
  if (!is_label(m.label)) return invalid(diag::kLabelInvalid);
  if (!is_version_text(m.native_build) || !is_version_text(m.content_version)) {
    return invalid(diag::kVersionTextInvalid);
  }
  if (m.version == 0 || m.version > kMaxVersion) return invalid(diag::kVersionOutOfRange);
  if (m.min_updater_version == 0) return invalid(diag::kMinUpdaterVersionZero);
  auto created = parse_timestamp(m.created_utc);
  if (!created) return fail(std::move(created.error()));
  auto not_after = parse_timestamp(m.not_after);
  if (!not_after) return fail(std::move(not_after.error()));
  if (*not_after <= *created) return invalid(diag::kNotAfterNotLater);
  // Bounds the work of the loops below and the size of the chunk table.
  if (m.files.size() > kMaxFiles || m.chunks.size() > kMaxChunks || m.packs.size() > kMaxPacks) {
    return invalid(diag::kTooManyEntries);
  }
  for (const PackRef& p : m.packs) {
    if (p.size == 0 || p.size > kMaxPackSize) return invalid(diag::kPackSizeOutOfRange);
  }
  if (auto s = check_chunks(m); !s) return s;
  return check_files(m);
}

}  // namespace

Result<Manifest> parse_manifest(ByteView bytes) {
  if (bytes.size() > kMaxManifestBytes) return fail(ReleaseError::invalid(diag::kManifestTooLarge));
  auto m = manifest_detail::read_manifest(bytes);
  if (!m) return m;
  if (auto s = validate(*m); !s) return fail(std::move(s.error()));
  // Comes last because it needs a manifest that was read and validated; the same values with
  // different spacing are refused here.
  if (!manifest_detail::equals_canonical(*m, bytes)) {
    return fail(ReleaseError::invalid(diag::kManifestNotCanonical));
  }
  return m;
}

// When several things differ, the order of the tests decides which error the caller sees.
Status check_manifest_identity(const Manifest& m, const ManifestExpectation& e,
                               std::string_view package) {
  if (m.product != e.product) return fail(ReleaseError::mismatch(diag::kProductMismatch));
  if (m.platform != e.platform) return fail(ReleaseError::mismatch(diag::kPlatformMismatch));
  if (m.package != package) return fail(ReleaseError::mismatch(diag::kPackageMismatch));
  if (m.channel != e.channel) return fail(ReleaseError::mismatch(diag::kChannelMismatch));
  // The manifest names the lowest version allowed: with a minimum of 5, updater 5 passes and 4 is
  // refused.
  if (e.updater_version < m.min_updater_version) {
    return fail(ReleaseError::unsupported(diag::kUpdaterTooOld));
  }
  return {};
}

Status check_manifest_for(const Manifest& m, const ManifestExpectation& e, std::string_view package,
                          std::int64_t now) {
  if (auto s = check_manifest_identity(m, e, package); !s) return s;
  // Manifest keeps the time only as text, so it is parsed again here.
  auto not_after = parse_timestamp(m.not_after);
  if (!not_after) return fail(std::move(not_after.error()));
  if (*not_after < now) return fail(ReleaseError::expired(*not_after, now));
  return {};
}

}  // namespace kvn
