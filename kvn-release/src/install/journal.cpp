#include "install/journal.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>

#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "json/flat_record.h"

namespace kvn {
namespace {

// Indexed by the value of JournalPhase, so the order must match the enum: "switched" is at index 2
// and Switched is 2.
constexpr std::array<std::string_view, 4> kPhaseNames = {"preparing", "switching", "switched",
                                                         "cleaning"};

// decode_journal reads the fields by position, f[0] to f[5], and the array form has no keys at
// all, so moving a row changes what both mean.
constexpr std::array<json::FieldSpec, 6> kSchema = {{
    {"format", json::FieldType::String, true},
    {"tx", json::FieldType::String, true},
    {"package", json::FieldType::String, true},
    {"from", json::FieldType::U32OrNull, false},
    {"to", json::FieldType::U32, true},
    {"phase", json::FieldType::String, true},
}};

std::optional<JournalPhase> phase_of(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) return static_cast<JournalPhase>(i);
  }
  return std::nullopt;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_lower_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// The id names the staging and trash folders that recovery removes, so it must be a token
// (digits '-' lower-case hex digits; older versions wrote decimal digits after the dash) and
// nothing that could reach outside the package folder.
bool is_token(std::string_view tx) {
  std::size_t dash = tx.find('-');
  if (dash == std::string_view::npos || tx.size() > 64) return false;
  return is_digits(tx.substr(0, dash)) && is_lower_hex(tx.substr(dash + 1));
}

}  // namespace

std::string_view phase_name(JournalPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

Result<Bytes> encode_journal(const Journal& journal) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto text = [&](std::string_view s) {
    return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  // Each step runs only if the ones before it succeeded, so one test at the end covers every
  // writer call.
  bool ok = w.StartObject();
  ok = ok && w.Key("format") && text(kJournalFormat);
  ok = ok && w.Key("tx") && text(journal.tx);
  ok = ok && w.Key("package") && text(journal.package);
  ok = ok && w.Key("from") && (journal.from ? w.Uint(*journal.from) : w.Null());
  ok = ok && w.Key("to") && w.Uint(journal.to);
  ok = ok && w.Key("phase") && text(phase_name(journal.phase));
  ok = ok && w.EndObject() && w.IsComplete();
  if (!ok) return fail(ReleaseError::invalid(diag::kJournalNotEncoded));
  return to_bytes(std::string_view(buffer.GetString(), buffer.GetSize()));
}

std::optional<Journal> decode_journal(ByteView bytes) {
  if (bytes.size() > kMaxJournalBytes) return std::nullopt;
  auto fields = json::read_flat_record(bytes, kSchema, /*allow_array_form=*/true);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  if (f[0].text != kJournalFormat) return std::nullopt;
  auto phase = phase_of(f[5].text);
  if (!phase) return std::nullopt;
  if (!check_package_name(f[2].text) || !is_token(f[1].text)) return std::nullopt;
  Journal out;
  out.tx = f[1].text;
  out.package = f[2].text;
  // A missing "from" and a null one both leave it empty.
  if (f[3].present && !f[3].is_null) out.from = static_cast<std::uint32_t>(f[3].number);
  out.to = static_cast<std::uint32_t>(f[4].number);
  out.phase = *phase;
  return out;
}

Status write_journal(const UpdateContext& ctx, const Journal& journal) {
  auto bytes = encode_journal(journal);
  // Returning here leaves the journal already on disk untouched.
  if (!bytes) return fail(std::move(bytes.error()));
  return write_atomic(*ctx.fs, journal_path(ctx.root), *bytes);
}

}  // namespace kvn
