#include "install/record.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <limits>

#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "json/flat_record.h"
#include "json/nesting_guard.h"
#include "manifest/timestamp.h"

namespace kvn {
namespace {

constexpr std::uint64_t kMaxRecordFile = 131072;
constexpr std::size_t kMaxRecordJson = 65536;
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

using Value = rapidjson::Value;

// The document reading behind the nesting bound, refusing "-0": a number written with a minus
// sign reaches Int or Int64, where only "-0" arrives as 0, and it would otherwise read as 0.
class RecordReading : public json::NestingGuard<rapidjson::Document> {
 public:
  using NestingGuard::NestingGuard;
  bool Int(int i) { return i != 0 && NestingGuard::Int(i); }
  bool Int64(std::int64_t i) { return i != 0 && NestingGuard::Int64(i); }
};

std::string_view text_of(const Value& v) {
  return {v.GetString(), v.GetStringLength()};
}

// An object whose keys are exactly `names`, each once, in any order.
bool has_exactly(const Value& object, std::initializer_list<std::string_view> names) {
  if (!object.IsObject() || object.MemberCount() != names.size()) return false;
  for (std::string_view name : names) {
    auto count = std::count_if(object.MemberBegin(), object.MemberEnd(),
                               [&](const auto& m) { return text_of(m.name) == name; });
    if (count != 1) return false;
  }
  return true;
}

const Value& member(const Value& object, std::string_view name) {
  return std::find_if(object.MemberBegin(), object.MemberEnd(),
                      [&](const auto& m) { return text_of(m.name) == name; })
      ->value;
}

std::optional<Accepted> read_accepted(const Value& v) {
  if (!has_exactly(v, {"version", "manifestSha256"})) return std::nullopt;
  const Value& version = member(v, "version");
  const Value& digest = member(v, "manifestSha256");
  if (!version.IsUint() || !digest.IsString()) return std::nullopt;
  auto parsed = read_digest_field(text_of(digest));
  if (!parsed) return std::nullopt;
  return Accepted{version.GetUint(), *parsed};
}

}  // namespace

Result<Bytes> encode_record(const RecordFile& record) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto text = [&](std::string_view s) {
    return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  bool ok = w.StartObject() && w.Key("format") && text(kRecordFormat);
  ok = ok && w.Key("packages") && w.StartObject();
  for (const auto& [package, entry] : record.packages) {
    if (!ok) break;
    ok = text(package) && w.StartObject() && w.Key("version") && w.Uint(entry.version) &&
         w.Key("manifestSha256") && text(to_hex(entry.manifest_sha256)) && w.EndObject();
  }
  ok = ok && w.EndObject();
  ok = ok && w.Key("clockFloor") && w.Int64(record.clock_floor);
  ok = ok && w.EndObject() && w.IsComplete();
  if (!ok) return fail(ReleaseError::invalid(diag::kRecordNotEncoded));
  return to_bytes(std::string_view(buffer.GetString(), buffer.GetSize()));
}

std::optional<RecordFile> decode_record(ByteView bytes) {
  rapidjson::Document doc;
  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool read = false;
  auto generate = [&](rapidjson::Document& handler) {
    RecordReading reading(handler);
    rapidjson::Reader reader;
    read = !reader.Parse<kParseFlags>(stream, reading).IsError();
    return read;
  };
  doc.Populate(generate);
  if (!read) return std::nullopt;
  if (!json::only_json_whitespace(bytes.subspan(stream.Tell()))) return std::nullopt;
  if (!has_exactly(doc, {"format", "packages", "clockFloor"})) return std::nullopt;
  const Value& format = member(doc, "format");
  const Value& packages = member(doc, "packages");
  const Value& floor = member(doc, "clockFloor");
  if (!format.IsString() || text_of(format) != kRecordFormat) return std::nullopt;
  if (!packages.IsObject() || !floor.IsInt64()) return std::nullopt;
  RecordFile out;
  out.clock_floor = floor.GetInt64();
  for (const auto& m : packages.GetObject()) {
    // Only package names are ever written; anything else (a lone surrogate escape reads back
    // as bytes that are not even UTF-8) is not a record of ours.
    if (!check_package_name(text_of(m.name))) return std::nullopt;
    auto entry = read_accepted(m.value);
    if (!entry) return std::nullopt;
    // A name twice would leave it open which entry is the accepted one.
    if (!out.packages.emplace(std::string(text_of(m.name)), *entry).second) return std::nullopt;
  }
  return out;
}

Result<RecordFile> read_record(const UpdateContext& ctx) {
  // A record that is there but cannot be read at this moment (another program holds it open,
  // an I/O error) is still the record: an update that took it for the empty one would write
  // back a record without the other packages' entries and with a lower floor, for good.
  const ReleaseError unreadable = ReleaseError::busy(diag::kRecordUnreadable);
  const std::string path = record_path(ctx.root);
  auto info = ctx.fs->lookup(path, /*follow_links=*/false);
  if (!info) return fail(unreadable);
  // Nothing, or nothing a record of ours could be (a folder, a link, an oversized file).
  if (info->kind != FileKind::File || info->size > kMaxRecordFile) return RecordFile{};
  auto sealed = ctx.fs->read_file(path, kMaxRecordFile);
  if (!sealed && sealed.error().not_found) return RecordFile{};
  if (!sealed) return fail(unreadable);
  auto plain = ctx.sealer->unprotect(*sealed);
  if (!plain || plain->size() > kMaxRecordJson) return RecordFile{};
  return decode_record(*plain).value_or(RecordFile{});
}

std::int64_t effective_now(const UpdateContext& ctx, const RecordFile& record) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t clock = ctx.clock != nullptr ? ctx.clock->now() : 0;
  return std::max(static_cast<std::int64_t>(std::min(clock, kMax)), record.clock_floor);
}

Result<bool> check_rollback(const RecordFile& record,
                            const std::optional<InstalledRelease>& installed,
                            std::string_view package, std::uint32_t version,
                            const Sha256Digest& manifest_sha256) {
  std::optional<Accepted> reference;
  if (auto it = record.packages.find(std::string(package)); it != record.packages.end()) {
    reference = it->second;
  }
  if (installed && (!reference || installed->version > reference->version)) {
    reference = Accepted{installed->version, installed->manifest_sha256};
  }
  if (!reference) return false;
  if (version > reference->version) return false;
  if (version == reference->version && manifest_sha256 == reference->manifest_sha256) return true;
  return fail(ReleaseError::rollback(version, reference->version, version == reference->version));
}

std::int64_t created_seconds(const Manifest& manifest) {
  return parse_timestamp(manifest.created_utc).value_or(0);
}

void accept(RecordFile& record, std::string_view package, std::uint32_t version,
            const Sha256Digest& manifest_sha256, std::int64_t created) {
  auto [it, inserted] =
      record.packages.try_emplace(std::string(package), Accepted{version, manifest_sha256});
  if (!inserted && it->second.version < version) it->second = Accepted{version, manifest_sha256};
  record.clock_floor = std::max(record.clock_floor, created);
}

Status write_record(const UpdateContext& ctx, const RecordFile& record) {
  auto plain = encode_record(record);
  if (!plain) return fail(std::move(plain.error()));
  auto sealed = ctx.sealer->protect(*plain);
  if (!sealed) return fail(std::move(sealed.error()));
  return write_atomic(*ctx.fs, record_path(ctx.root), *sealed);
}

}  // namespace kvn
