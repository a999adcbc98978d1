// The rollback record, state/record.bin (sealed): per package the newest release this
// installation accepted, and a clock floor below which "now" is never taken to lie. It refuses
// an older release, and another release under an accepted version number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "install/installed.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

inline constexpr std::string_view kRecordFormat = "kestrune-rollback-record/1";

struct Accepted {
  std::uint32_t version = 0;
  Sha256Digest manifest_sha256;
  bool operator==(const Accepted&) const = default;
};

struct RecordFile {
  std::map<std::string, Accepted> packages;  // ascending byte order of the names
  std::int64_t clock_floor = 0;              // seconds since 1970-01-01 UTC
  bool operator==(const RecordFile&) const = default;
};

// The compact JSON: {"format":...,"packages":{"<name>":{"version":n,"manifestSha256":"<hex>"}},
// "clockFloor":n}. A writer failure is Invalid diag::kRecordNotEncoded.
Result<Bytes> encode_record(const RecordFile& record);
// Strict reading of that JSON; nothing for anything else.
std::optional<RecordFile> decode_record(ByteView bytes);

// A missing, oversized, unsealable or invalid record reads as the empty record. A record that
// exists but cannot be read now fails as Busy diag::kRecordUnreadable: the record only grows, so
// nothing may go on as if it were empty.
Result<RecordFile> read_record(const UpdateContext& ctx);

// The larger of the system clock and the record's clock floor.
std::int64_t effective_now(const UpdateContext& ctx, const RecordFile& record);

// Whether the offered release (version, digest) is the reference release itself; the Rollback
// error when it is older than the reference, or differs from it under the same version. The
// reference is the record's entry, or the installed release when that is newer.
Result<bool> check_rollback(const RecordFile& record,
                            const std::optional<InstalledRelease>& installed,
                            std::string_view package, std::uint32_t version,
                            const Sha256Digest& manifest_sha256);

// A manifest's createdUtc in seconds, 0 when it cannot be read.
std::int64_t created_seconds(const Manifest& manifest);

// Raises the package's entry to the new release (never lowers it) and the clock floor to
// `created`.
void accept(RecordFile& record, std::string_view package, std::uint32_t version,
            const Sha256Digest& manifest_sha256, std::int64_t created);

// Seals and writes the record with write_atomic.
Status write_record(const UpdateContext& ctx, const RecordFile& record);

}  // namespace kvn
