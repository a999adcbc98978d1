/*
 * Checks names, version texts and labels byte by byte, using plain ASCII ranges that do not depend
 * on the locale.
 */
#include "manifest/names.h"

namespace kvn {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool letter_or_digit(char c) {
  return lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_slug(std::string_view text) {
  // The test for empty comes first, so text[0] exists.
  if (text.empty() || text.size() > 64 || !lower_or_digit(text[0])) return false;
  for (char c : text) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!letter_or_digit(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_label(std::string_view text) {
  // Empty text passes, unlike in the other two checks, and an underscore is refused below.
  if (text.size() > 32) return false;
  for (char c : text) {
    if (!letter_or_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace kvn
