// Refusals in plain words. Every refusal of every command ends with its last line (the release
// error's display text for the check commands, "kst-release COMMAND: ..." for the others), and
// the line just before it says in words which rule was broken and which file, key, pack and
// chunk are concerned, so that a release engineer need not look a diagnostic code up.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "error.h"

namespace kst {

// What a refusal is about; empty fields are left out of the words.
struct Concerned {
  std::string file;  // path of the file read, relative to OUT or as given
  std::string key_id;
  std::string pack;  // pack digest, hex
  std::optional<std::uint32_t> chunk;
  std::string detail;  // anything else worth saying, in words
};

// The rule behind a release error, in plain words: looked up by its diagnostic code, else by
// its kind.
std::string rule_of(const kvn::ReleaseError& error);

// "why: RULE (file F, key id K, pack P, chunk N; DETAIL)", names printable (shown_name.h).
std::string why_line(std::string_view rule, const Concerned& concerned);

// The last line of a check command for a release error: its display text (printable, as
// shown_text makes it), with the kind's word in front for the kinds whose display text is a bare
// code ("expired: Dd41a97cd"), so that every last line names its kind.
std::string last_line_of(const kvn::ReleaseError& error);

// Prints the why line and the last line of a check command's refusal to `out`; returns the
// failure exit code.
int refuse(std::ostream& out, const kvn::ReleaseError& error, const Concerned& concerned);

// The key id a signature document names, for the words of a refusal; empty when it names none.
std::string signature_key_id(std::string_view document);

}  // namespace kst
