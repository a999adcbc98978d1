// The switch journal, state/journal: which package switch is open and how far it got, so that
// the next run after a crash can finish or undo it. One compact JSON object:
//   {"format":"kestrune-install-journal/1","tx":"<token>","package":"<name>",
//    "from":<version or null>,"to":<version>,"phase":"preparing|switching|switched|cleaning"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "update_context.h"

namespace kvn {

inline constexpr std::string_view kJournalFormat = "kestrune-install-journal/1";
inline constexpr std::size_t kMaxJournalBytes = 4096;

enum class JournalPhase : std::uint8_t { Preparing = 0, Switching = 1, Switched = 2, Cleaning = 3 };

struct Journal {
  std::string tx;
  std::string package;
  std::optional<std::uint32_t> from;
  std::uint32_t to = 0;
  JournalPhase phase = JournalPhase::Preparing;
  bool operator==(const Journal&) const = default;
};

std::string_view phase_name(JournalPhase phase);

// The compact object form; a writer failure is Invalid diag::kJournalNotEncoded.
Result<Bytes> encode_journal(const Journal& journal);

// Reads the object form, or the six values as an array in key order. Nothing when the bytes are
// not a journal this program wrote: oversized, not strict JSON, unknown or repeated keys, a
// missing key ("from" may be missing), a wrong type, another format tag, an unknown phase, a
// package that breaks the name rule, or a transaction id that is not a token.
std::optional<Journal> decode_journal(ByteView bytes);

// Encodes and writes state/journal with write_atomic.
Status write_journal(const UpdateContext& ctx, const Journal& journal);

}  // namespace kvn
