// How names are shown: as they are when a terminal would print them plainly, else quoted with
// every control, formatting character and broken byte escaped.
#include "shown_name.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

TEST(ShownName, PlainNamesAsTheyAreOthersQuotedAndEscaped) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"data/settings.cfg", "data/settings.cfg"},
      {"K\xc3\xb6k \xc3\xa7i\xc3\xa7"
       "ek \xf0\x9f\x8e\xae",
       "K\xc3\xb6k \xc3\xa7i\xc3\xa7"
       "ek \xf0\x9f\x8e\xae"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"\"begins with a quote", "\"\\\"begins with a quote\""},
      {"tab\there \"and\" \\", "\"tab\\x09here \\\"and\\\" \\\\\""},
      {std::string("nul\0inside", 10), "\"nul\\x00inside\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"cut \xe2\x82", "\"cut \\xe2\\x82\""},
      {"overlong \xc0\xaf", "\"overlong \\xc0\\xaf\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\xed\\xa0\\x80\""},
      {"beyond \xf4\x90\x80\x80", "\"beyond \\xf4\\x90\\x80\\x80\""},
      {"c1 \xc2\x85", "\"c1 \\u{0085}\""},
      {"isolate \xe2\x81\xa6x\xe2\x81\xa9", "\"isolate \\u{2066}x\\u{2069}\""},
      {"bom \xef\xbb\xbf", "\"bom \\u{feff}\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_name(c.name), c.shown) << c.shown;
  }
  // A text carrying names keeps its words and quotes; only what a terminal acts on changes.
  EXPECT_EQ(shown_text("path \"a\\b\x7f\": Dxxxx\n"), "path \"a\\b\\x7f\": Dxxxx\\x0a");
  EXPECT_EQ(shown_text(shown_name("a\nb")), shown_name("a\nb"));
}

}  // namespace
}  // namespace kst
