/*
 * Decides whether a text can serve as a relative path on Windows. check_release_path bounds the
 * whole text, splits it at each slash and hands every part to part_error; the first bad part ends
 * the check, and its code goes into the error next to the path quoted by quote_json.
 */
#include "manifest/release_path.h"

#include <array>
#include <cstdio>

#include "manifest/manifest_codes.h"

namespace kvn {
namespace {

bool reserved_stem(std::string_view part) {
  // Windows also takes a device name with an extension as the device, so only the text before the
  // first dot counts: "nul.tar.gz" gives "NUL".
  std::string_view stem = part.substr(0, part.find('.'));
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 7> kNames = {"CON",    "PRN",     "AUX",   "NUL",
                                                             "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view n : kNames) {
    if (up == n) return true;
  }
  // "com1.txt" is refused, while "com10" passes because its stem has five characters.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' &&
         up[3] <= '9';
}

const char* part_error(std::string_view part) {
  // Empty parts come from "/a", "a/" and "a//b", so this also refuses absolute paths.
  if (part.empty()) return diag::kPathPartEmpty;
  if (part.size() > 120) return diag::kPathPartTooLong;
  if (part == "." || part == "..") return diag::kPathPartDots;
  // Windows drops trailing dots and spaces, so "a." and "a" would name the same file.
  if (part.front() == ' ' || part.back() == ' ' || part.back() == '.') {
    return diag::kPathPartSpaceOrDot;
  }
  for (unsigned char c : part) {
    if (c < 0x20 || c > 0x7E) return diag::kPathCharacterForbidden;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
        return diag::kPathCharacterForbidden;
      default: break;
    }
  }
  if (reserved_stem(part)) return diag::kPathDeviceName;
  return nullptr;
}

}  // namespace

std::string quote_json(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<ReleasePath> check_release_path(std::string_view text) {
  if (text.empty() || text.size() > 240) {
    return fail(ReleaseError::unsafe(diag::kPathLengthOutOfRange));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (const char* code = part_error(part)) {
      return fail(ReleaseError::unsafe("path " + quote_json(text) + ": " + code));
    }
    if (slash == std::string_view::npos) break;
    // After a trailing slash this equals text.size(), which substr allows; the empty part is then
    // refused.
    start = slash + 1;
  }
  return ReleasePath(text);
}

}  // namespace kvn
