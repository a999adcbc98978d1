// Strict SAX reading of a manifest straight into the value, without a document tree: a 128 MiB
// manifest would otherwise need several times its size in memory.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "json/flat_record.h"
#include "json/nesting_guard.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/manifest_reading.h"

namespace kvn::manifest_detail {
namespace {

// The stop flag ends the parse right after the root value instead of failing on what follows, so
// read_whole has to check the remaining bytes itself. The encoding flag refuses strings that are
// not well-formed UTF-8.
constexpr unsigned kFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag;

// Where the reader stands. Each object state expects either a key or the value of `field_`.
enum class State {
  // Packs, Chunks and Files stand between the elements of their array, and FileChunks takes bare
  // numbers. No stack is kept: every nested state has exactly one parent, so the End callbacks can
  // name the state to go back to.
  Start, Root, Chunking, Packs, Pack, Chunks, Chunk, Files, File, FileChunks, Done
};

// Fields per object, in canonical order. The bit of a field is 1 << its value.
enum RootField : int {
  kFormat, kProduct, kPackage, kChannel, kPlatform, kVersion, kReleaseId, kLabel, kCreated,
  kNotAfter, kMinUpdater, kNativeBuild, kContentVersion, kLaunchExe, kChunkingKey, kPacks,
  kChunks, kFiles, kRootFieldCount
};
// The order must match RootField, because the index found by find_key is used directly as the
// field value and as the bit number: "packs" at index 15 has to be kPacks. The other key tables
// are tied to their enums in the same way.
constexpr std::string_view kRootKeys[] = {
    "format", "product", "package", "channel", "platform", "version", "releaseId", "label",
    "createdUtc", "notAfter", "minUpdaterVersion", "nativeBuild", "contentVersion", "launchExe",
    "chunking", "packs", "chunks", "files"};
// 18 fields give 0x3FFFF, and taking out bit 7 for the label leaves 0x3FF7F. The label may be
// missing because the writer leaves out an empty one.
constexpr std::uint32_t kRootRequired = ((1u << kRootFieldCount) - 1) & ~(1u << kLabel);

// The field enums all start at 0, so a value in field_ means something only together with state_:
// 1 is kProduct in Root but kMin in Chunking.
enum ChunkingField : int { kAlgorithm, kMin, kAvg, kMax };
constexpr std::string_view kChunkingKeys[] = {"algorithm", "min", "avg", "max"};

enum PackField : int { kPackSha, kPackSize };
constexpr std::string_view kPackKeys[] = {"sha256", "size"};

enum ChunkField : int { kChunkSha, kChunkSize, kChunkPack, kChunkOffset, kChunkStored, kChunkCodec };
constexpr std::string_view kChunkKeys[] = {"sha256", "size", "pack", "offset", "stored", "codec"};

enum FileField : int { kFilePath, kFileSize, kFileSha, kFilePrefix, kFileMutable, kFileChunks };
constexpr std::string_view kFileKeys[] = {"path", "size", "sha256", "prefix", "mutable", "chunks"};
// Prefix and mutable are not required, since the writer omits them when empty or false. The mask
// is 0x27.
constexpr std::uint32_t kFileRequired =
    (1u << kFilePath) | (1u << kFileSize) | (1u << kFileSha) | (1u << kFileChunks);

template <std::size_t N>
int find_key(const std::string_view (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Key checks a key and remembers it in field_; the value callback that follows picks its target
// from state_ and field_. Returning false from a callback stops the parse at once, which can leave
// the manifest half filled, so the value may be used only after the whole read succeeded.
class ManifestHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ManifestHandler> {
 public:
  explicit ManifestHandler(Manifest& m) : m_(m) {}

  // Any number that is negative, fractional or too large for 64 bits is never a valid field.
  // The reader reports every number written with a minus sign through Int or Int64 (and every
  // other through Uint or Uint64), so "-0", which would read as 0, is refused with the rest.
  bool Null() { return false; }
  // A written false is accepted here, but the writer never emits one, so equals_canonical does not
  // match such a text.
  bool Bool(bool b) {
    if (state_ != State::File || field_ != kFileMutable) return false;
    m_.files.back().is_mutable = b;
    return true;
  }
  bool Int(int) { return false; }
  bool Uint(unsigned u) { return number(u); }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t u) { return number(u); }
  bool Double(double) { return false; }
  // The view is valid only during the callback, so whatever is kept must be copied out of it. Its
  // length comes from the reader, which keeps an escaped NUL inside a string from cutting it
  // short.
  bool String(const char* s, rapidjson::SizeType n, bool) { return string(std::string_view(s, n)); }

  bool StartObject() {
    switch (state_) {
      case State::Start: state_ = State::Root; seen_ = 0; return true;
      case State::Root:
        // The chunking settings are the only object directly under a root key; the others are
        // elements of an array.
        if (field_ != kChunkingKey) return false;
        state_ = State::Chunking;
        seen_ = 0;
        return true;
      // The element is appended before its keys are read, so the later callbacks can write to
      // back(). Clearing seen_ lets each element have its own set of keys.
      case State::Packs: m_.packs.emplace_back(); state_ = State::Pack; seen_ = 0; return true;
      case State::Chunks: m_.chunks.emplace_back(); state_ = State::Chunk; seen_ = 0; return true;
      case State::Files: m_.files.emplace_back(); state_ = State::File; seen_ = 0; return true;
      default: return false;
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    int f = -1;
    switch (state_) {
      case State::Root: f = find_key(kRootKeys, key); break;
      case State::Chunking: f = find_key(kChunkingKeys, key); break;
      case State::Pack: f = find_key(kPackKeys, key); break;
      case State::Chunk: f = find_key(kChunkKeys, key); break;
      case State::File: f = find_key(kFileKeys, key); break;
      default: return false;
    }
    if (f < 0) return false;  // unknown key
    std::uint32_t bit = 1u << f;
    // The root object stays open while nested objects reset seen_, so its bits need a variable of
    // their own. With one shared set, a second "format" after the packs would go unnoticed, and
    // the required check at the end would see only the last object's bits.
    std::uint32_t& seen = state_ == State::Root ? root_seen_ : seen_;
    if (seen & bit) return false;  // repeated key
    seen |= bit;
    field_ = f;
    return true;
  }

  // Completeness is checked here, when no more keys can follow. Key has already refused unknown
  // and repeated ones, so a full mask means each required key came exactly once.
  bool EndObject(rapidjson::SizeType) {
    switch (state_) {
      case State::Root:
        if ((root_seen_ & kRootRequired) != kRootRequired) return false;
        state_ = State::Done;
        return true;
      case State::Chunking:
        // Bits 0 to 3, one for each of the four chunking keys.
        if (seen_ != 0xF) return false;
        // field_ still holds a chunking field now. That does no harm, because within an object the
        // reader reports a key before the next value, and Key overwrites it.
        state_ = State::Root;
        return true;
      case State::Pack:
        if (seen_ != 0x3) return false;
        state_ = State::Packs;
        return true;
      case State::Chunk:
        // All six chunk keys are required, bits 0 to 5.
        if (seen_ != 0x3F) return false;
        state_ = State::Chunks;
        return true;
      case State::File:
        if ((seen_ & kFileRequired) != kFileRequired) return false;
        state_ = State::Files;
        return true;
      default: return false;
    }
  }

  // An array is accepted only as the value of the four keys handled here. A root array or a nested
  // one such as "packs": [[]] is refused because its state matches neither branch.
  bool StartArray() {
    if (state_ == State::Root) {
      switch (field_) {
        case kPacks: state_ = State::Packs; return true;
        case kChunks: state_ = State::Chunks; return true;
        case kFiles: state_ = State::Files; return true;
        default: return false;
      }
    }
    if (state_ == State::File && field_ == kFileChunks) {
      state_ = State::FileChunks;
      return true;
    }
    return false;
  }

  bool EndArray(rapidjson::SizeType) {
    switch (state_) {
      case State::Packs: case State::Chunks: case State::Files: state_ = State::Root; return true;
      case State::FileChunks: state_ = State::File; return true;
      default: return false;
    }
  }

 private:
  // Refuses instead of truncating: 4294967296 would otherwise become 0. On failure `out` keeps its
  // old value.
  static bool u32(std::uint64_t v, std::uint32_t& out) {
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // Small and large numbers both arrive here as 64 bits. Pack size, chunk offset and file size
  // keep that width; the other number fields must pass u32.
  bool number(std::uint64_t v) {
    switch (state_) {
      case State::Root:
        if (field_ == kVersion) return u32(v, m_.version);
        if (field_ == kMinUpdater) return u32(v, m_.min_updater_version);
        return false;
      case State::Chunking:
        switch (field_) {
          case kMin: return u32(v, m_.chunking.min);
          case kAvg: return u32(v, m_.chunking.avg);
          case kMax: return u32(v, m_.chunking.max);
          default: return false;
        }
      case State::Pack:
        if (field_ != kPackSize) return false;
        m_.packs.back().size = v;
        return true;
      case State::Chunk: {
        ChunkRef& c = m_.chunks.back();
        switch (field_) {
          case kChunkSize: return u32(v, c.size);
          case kChunkPack: return u32(v, c.pack);
          case kChunkOffset: c.offset = v; return true;
          case kChunkStored: return u32(v, c.stored);
          default: return false;
        }
      }
      case State::File:
        if (field_ != kFileSize) return false;
        m_.files.back().size = v;
        return true;
      case State::FileChunks: {
        // The index is stored as read. It cannot be checked against the chunk list yet, because
        // keys are accepted in any order and "files" may come before "chunks".
        std::uint32_t n;
        if (!u32(v, n)) return false;
        m_.files.back().chunks.push_back(n);
        return true;
      }
      default: return false;
    }
  }

  bool digest(std::string_view text, Sha256Digest& out) {
    auto d = read_digest_field(text);
    if (!d) return false;
    out = *d;
    return true;
  }

  // The reason for a refusal is lost, since a callback can only answer true or false.
  // CollapseHandler checks the paths again to recover it.
  bool path(std::string_view text, ReleasePath& out) {
    auto p = check_release_path(text);
    if (!p) return false;
    out = std::move(*p);
    return true;
  }

  // Root texts are stored without a check of their content, apart from launchExe. The format tag
  // is not compared here either, so a strict read can succeed with a different tag.
  bool string(std::string_view s) {
    switch (state_) {
      case State::Root:
        switch (field_) {
          case kFormat: m_.format.assign(s); return true;
          case kProduct: m_.product.assign(s); return true;
          case kPackage: m_.package.assign(s); return true;
          case kChannel: m_.channel.assign(s); return true;
          case kPlatform: m_.platform.assign(s); return true;
          case kReleaseId: m_.release_id.assign(s); return true;
          case kLabel: m_.label.assign(s); return true;
          case kCreated: m_.created_utc.assign(s); return true;
          case kNotAfter: m_.not_after.assign(s); return true;
          case kNativeBuild: m_.native_build.assign(s); return true;
          case kContentVersion: m_.content_version.assign(s); return true;
          case kLaunchExe: return path(s, m_.launch_exe);
          default: return false;
        }
      case State::Chunking:
        if (field_ != kAlgorithm) return false;
        m_.chunking.algorithm.assign(s);
        return true;
      case State::Pack:
        return field_ == kPackSha && digest(s, m_.packs.back().sha256);
      case State::Chunk: {
        ChunkRef& c = m_.chunks.back();
        if (field_ == kChunkSha) return digest(s, c.sha256);
        if (field_ != kChunkCodec) return false;
        // These two spellings must stay the same as those in write_canonical, or a written
        // manifest could not be read back.
        if (s == "zstd") {
          c.codec = Codec::Zstd;
        } else if (s == "raw") {
          c.codec = Codec::Raw;
        } else {
          return false;
        }
        return true;
      }
      case State::File: {
        FileEntry& f = m_.files.back();
        switch (field_) {
          case kFilePath: return path(s, f.path);
          case kFileSha: return digest(s, f.sha256);
          case kFilePrefix: f.prefix_hex.assign(s); return true;
          default: return false;
        }
      }
      default: return false;
    }
  }

  Manifest& m_;
  State state_ = State::Start;
  // Matches no field until the first key has been read.
  int field_ = -1;
  std::uint32_t root_seen_ = 0;
  std::uint32_t seen_ = 0;
};

// Used only after strict reading failed: a permissive pass that finds the format tag and the
// paths, so that a newer format or a bad path is reported as such rather than as plain invalid.
class CollapseHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CollapseHandler> {
 public:
  // The base class sends null, booleans and numbers here. They are accepted wherever they stand,
  // since this pass only looks for a few strings.
  bool Default() {
    value_end();
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string_view v(s, n);
    // depth_ counts the open containers. Members of the root object are seen at depth 1, and
    // members of a files element at depth 3: root object, array, element.
    if (depth_ == 1 && top_ == Top::Format) {
      format_is_string_ = true;
      format_.assign(v);
    } else if (depth_ == 1 && top_ == Top::LaunchExe) {
      launch_is_string_ = true;
      launch_.assign(v);
    } else if (depth_ == 3 && element_ && element_key_is_path_) {
      element_has_path_ = true;
      element_path_.assign(v);
    }
    value_end();
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) root_is_object_ = true;
    // Tested before the depth goes up, so only an object directly inside the files array counts as
    // an element. Objects deeper in an element, or in another array, do not.
    if (depth_ == 2 && files_array_open_) {
      element_ = true;
      element_has_path_ = false;
    }
    ++depth_;
    element_key_is_path_ = false;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view k(s, n);
    if (depth_ == 1) {
      top_ = k == "format" ? Top::Format
             : k == "files" ? Top::Files
             : k == "launchExe" ? Top::LaunchExe
                                : Top::Other;
      // A later key replaces what an earlier one of the same name held.
      if (top_ == Top::Format) format_is_string_ = false;
      if (top_ == Top::LaunchExe) launch_is_string_ = false;
      if (top_ == Top::Files) {
        files_is_array_ = false;
        files_error_.reset();
      }
    } else if (depth_ == 3 && element_) {
      // A "path" key in an object nested inside the element is at depth 4 or more and is ignored.
      element_key_is_path_ = k == "path";
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (depth_ == 2 && element_) {
      element_ = false;
      // The check waits for the end of the element, so the last path string in it counts. Only the
      // first error is kept: with bad paths in the second and fifth elements, the second is
      // reported.
      if (element_has_path_ && !files_error_) {
        auto p = check_release_path(element_path_);
        if (!p) files_error_ = p.error();
      }
    }
    value_end();
    return true;
  }
  bool StartArray() {
    if (depth_ == 1 && top_ == Top::Files) {
      files_is_array_ = true;
      files_array_open_ = true;
    }
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    if (depth_ == 1) files_array_open_ = false;
    value_end();
    return true;
  }

  // The order sets the priority. A different format tag wins over a bad path, since the path rules
  // here belong to the known format; then come file paths, then launchExe. What is left, such as
  // an unknown key or a missing field, is reported as malformed.
  ReleaseError verdict() const {
    if (root_is_object_) {
      if (format_is_string_ && format_ != kManifestFormat) {
        return ReleaseError::unsupported(diag::kManifestFormatUnreadable);
      }
      if (files_is_array_ && files_error_) return *files_error_;
      if (launch_is_string_) {
        auto p = check_release_path(launch_);
        if (!p) return p.error();
      }
    }
    return ReleaseError::invalid(diag::kManifestMalformed);
  }

 private:
  enum class Top { Other, Format, Files, LaunchExe };

  void value_end() {
    // Values inside a nested container end at a greater depth, so only a completed member of the
    // element clears the mark.
    if (depth_ == 3) element_key_is_path_ = false;
  }

  int depth_ = 0;
  Top top_ = Top::Other;
  bool root_is_object_ = false;
  bool format_is_string_ = false;
  std::string format_;
  bool launch_is_string_ = false;
  std::string launch_;
  bool files_is_array_ = false;
  bool files_array_open_ = false;
  std::optional<ReleaseError> files_error_;
  bool element_ = false;
  bool element_key_is_path_ = false;
  bool element_has_path_ = false;
  std::string element_path_;
};

// Both passes read behind the nesting bound: the strict pass refuses anything deeper than the
// manifest's own shape anyway, but the collapsing pass accepts any JSON and is reached by any
// text, signed or not.
template <class Handler>
bool read_whole(ByteView bytes, Handler& handler) {
  // Reads the caller's bytes in place and by length, so they need no terminating NUL.
  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!json::parse_guarded<kFlags>(stream, handler)) return false;
  // Tell() is the offset just behind the root value. Without this check, a text such as {}x would
  // pass.
  return json::only_json_whitespace(bytes.subspan(stream.Tell()));
}

}  // namespace

// On a strict failure the half-filled manifest is dropped and the text is read again from its
// start. If the second pass fails as well, the text is not acceptable JSON at all and there is
// nothing more precise to report.
Result<Manifest> read_manifest(ByteView bytes) {
  Manifest m;
  ManifestHandler handler(m);
  if (read_whole(bytes, handler)) return m;
  CollapseHandler collapse;
  if (!read_whole(bytes, collapse)) return fail(ReleaseError::invalid(diag::kManifestMalformed));
  return fail(collapse.verdict());
}

}  // namespace kvn::manifest_detail
