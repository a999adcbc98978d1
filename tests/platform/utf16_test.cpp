// Text from the system in UTF-16: a command line must refuse what is not UTF-16, a process
// path must still be comparable.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/utf16.h"

namespace kvn {
namespace {

TEST(Utf16Test, StrictRefusesAndLossyReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string text;
    std::optional<std::string> strict;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {u"", "", ""},
      {u"C:\\Games", "C:\\Games", "C:\\Games"},
      {u"\u00e7\u011f\u20ac", "çğ€", "çğ€"},
      {u"\U0001F600.exe", "\xF0\x9F\x98\x80.exe", "\xF0\x9F\x98\x80.exe"},
      {std::u16string{u'a', char16_t(0xD83D)}, std::nullopt, "a" + r},        // high at the end
      {std::u16string{char16_t(0xDE00), u'b'}, std::nullopt, r + "b"},        // low alone
      {std::u16string{char16_t(0xD83D), u'c'}, std::nullopt, r + "c"},        // high, no low
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},  // one pair after
       std::nullopt, r + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_from_utf16(c.text), c.strict) << c.lossy;
    EXPECT_EQ(utf8_from_utf16_lossy(c.text), c.lossy);
  }
}

}  // namespace
}  // namespace kvn
