#include "shown_name.h"

#include <cstdint>

namespace kst {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// The characters a terminal acts on or that change how the text around them looks, and so are
// never printed as they are.
constexpr Range kEscaped[] = {
    {0x00, 0x1F},      // C0 controls: ESC starts sequences, LF and CR break and rewrite lines
    {0x7F, 0x9F},      // DEL and the C1 controls (U+009B is a one-character CSI to many terminals)
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200B,
     0x200F},  // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
    {0x2028, 0x202E},  // line and paragraph separators; bidirectional embeddings and overrides
    {0x2060, 0x2064},  // word joiner and the invisible operators
    {0x2066, 0x2069},  // bidirectional isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space (byte order mark)
};

bool escaped(char32_t c) {
  for (const Range& r : kEscaped) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// The forms of a UTF-8 sequence longer than one byte: its lead bytes, its length, the bits of
// the lead byte that belong to the character, and the smallest character it may carry (anything
// below has a shorter form, and the longer one is refused).
struct SequenceForm {
  unsigned char first_lead;
  unsigned char last_lead;
  std::size_t length;
  unsigned char lead_bits;
  char32_t smallest;
};
constexpr SequenceForm kSequenceForms[] = {
    {0xC2, 0xDF, 2, 0x1F, 0x80},
    {0xE0, 0xEF, 3, 0x0F, 0x800},
    {0xF0, 0xF4, 4, 0x07, 0x10000},
};
constexpr unsigned char kContinuationMask = 0xC0;  // a continuation byte is 10xxxxxx
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned char kContinuationBits = 0x3F;
constexpr int kBitsPerContinuation = 6;
constexpr char32_t kFirstMultiByte = 0x80;  // below it, ASCII: one byte each
constexpr char32_t kLastCharacter = 0x10FFFF;
constexpr Range kSurrogates = {0xD800, 0xDFFF};  // UTF-16's halves, never characters of their own

// One step through UTF-8 text: the character at the front and its length in bytes, or length 0
// when the bytes there are no UTF-8 (a stray continuation byte, a sequence cut short, an overlong
// form, a surrogate, beyond U+10FFFF).
struct Step {
  std::size_t length = 0;
  char32_t character = 0;
};

Step next_character(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < kFirstMultiByte) return {1, lead};
  for (const SequenceForm& form : kSequenceForms) {
    if (lead < form.first_lead || lead > form.last_lead) continue;
    if (text.size() < form.length) return {};
    char32_t value = lead & form.lead_bits;
    for (std::size_t i = 1; i < form.length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if ((byte & kContinuationMask) != kContinuationTag) return {};
      value = (value << kBitsPerContinuation) | (byte & kContinuationBits);
    }
    if (value < form.smallest || value > kLastCharacter ||
        (value >= kSurrogates.first && value <= kSurrogates.last)) {
      return {};
    }
    return {form.length, value};
  }
  return {};
}

void append_hex(std::string& out, std::uint32_t value, int min_digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  while (value != 0 || static_cast<int>(digits.size()) < min_digits) {
    digits.insert(digits.begin(), kDigits[value & 15]);
    value >>= 4;
  }
  out += digits;
}

// Appends `text` with every character of kEscaped and every byte that is not UTF-8 escaped; with
// `quoting`, '"' and '\' too. Returns whether anything was escaped.
bool append_escaped(std::string& out, std::string_view text, bool quoting) {
  bool changed = false;
  while (!text.empty()) {
    const Step step = next_character(text);
    if (step.length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    if (escaped(step.character)) {
      if (step.character < kFirstMultiByte) {
        out += "\\x";
        append_hex(out, step.character, 2);
      } else {
        out += "\\u{";
        append_hex(out, step.character, 4);
        out += '}';
      }
      changed = true;
    } else if (quoting && (step.character == '"' || step.character == '\\')) {
      out += '\\';
      out += static_cast<char>(step.character);
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  return changed;
}

}  // namespace

std::string shown_name(std::string_view name) {
  std::string plain;
  if (!append_escaped(plain, name, false) && !name.starts_with('"')) return plain;
  std::string quoted = "\"";
  append_escaped(quoted, name, true);
  quoted += '"';
  return quoted;
}

std::string shown_text(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

}  // namespace kst
