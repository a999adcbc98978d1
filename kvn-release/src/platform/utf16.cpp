/*
 * Turns UTF-16 into UTF-8 one code point at a time, and counts the units UTF-8 text would take in
 * UTF-16. convert joins surrogate pairs and asks its callback about each lone surrogate, so the
 * two conversions differ only in that answer: one gives up at the first, the other writes U+FFFD
 * and goes on. utf16_length looks at byte values alone and does not check that the text is well
 * formed.
 */
#include "platform/utf16.h"

namespace kvn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Converts `text`, answering `unpaired` for every lone surrogate; stops with nothing when that
// answer is nothing.
template <class Unpaired>
std::optional<std::string> convert(std::u16string_view text, Unpaired unpaired) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      const std::optional<char32_t> replacement = unpaired();
      if (!replacement) return std::nullopt;
      c = *replacement;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::u16string_view text) {
  return convert(text, [] { return std::optional<char32_t>(); });
}

std::string utf8_from_utf16_lossy(std::u16string_view text) {
  // This callback always has an answer, so convert cannot come back empty and the dereference
  // holds.
  return *convert(text, [] { return std::optional<char32_t>(kReplacement); });
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a continuation byte adds nothing
    if (byte >= 0xF0) ++units;           // a four-byte sequence needs a surrogate pair
  }
  return units;
}

}  // namespace kvn
