#include "main/command_line.h"

#include <gtest/gtest.h>

namespace kvn::installer {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  std::u16string_view line;
  Args expected;
};

const SplitCase kSplitCases[] = {
    {u"", {"C:\\Games\\KST-Setup.exe"}},
    {u"setup.exe", {"setup.exe"}},
    {u"setup.exe --quiet --root D:\\X", {"setup.exe", "--quiet", "--root", "D:\\X"}},
    {u"setup.exe \t a  \t b\t", {"setup.exe", "a", "b"}},
    {u" setup.exe a", {"", "setup.exe", "a"}},
    // The program name: quotes group, backslashes are literal, a quote never escapes.
    {u"\"C:\\Program Files\\setup.exe\" a", {"C:\\Program Files\\setup.exe", "a"}},
    {u"C:\\a\\\"b c\"\\ d", {"C:\\a\\b c\\", "d"}},
    {u"\"C:\\dir\\\"x y", {"C:\\dir\\x", "y"}},
    {u"\"unterminated name", {"unterminated name"}},
    {u"\"\" a", {"", "a"}},
    // Quotes group blanks and vanish; an argument may be empty.
    {u"p \"a b\" c", {"p", "a b", "c"}},
    {u"p a\"b c\"d", {"p", "ab cd"}},
    {u"p \"\"", {"p", ""}},
    {u"p \"\" x", {"p", "", "x"}},
    {u"p \"open to the end", {"p", "open to the end"}},
    {u"p \"", {"p", ""}},
    // Backslashes are literal unless they precede a quote.
    {u"p a\\b c\\\\d \\", {"p", "a\\b", "c\\\\d", "\\"}},
    {u"p \"C:\\Games\\\\\"", {"p", "C:\\Games\\"}},
    {u"p \\\"a", {"p", "\"a"}},
    {u"p \\\\\"a b\"", {"p", "\\a b"}},
    {u"p \\\\\\\"a b", {"p", "\\\"a", "b"}},
    {u"p \\\\\\\\\"a\"", {"p", "\\\\a"}},
    {u"p \"a\\\" b\"", {"p", "a\" b"}},
    // Inside quotes two quotes make one literal quote, and quoting goes on.
    {u"p \"a\"\"b c\"", {"p", "a\"b c"}},
    {u"p \"\"\"\"", {"p", "\""}},
    {u"p \"\"\"a b\"", {"p", "\"a b"}},
    {u"p a\"\"b", {"p", "ab"}},
    // Text that is not ASCII passes through as UTF-8.
    {u"p --root C:\\Oyunlar\\Kestrune\u00e7 \U0001F3AE",
     {"p", "--root", "C:\\Oyunlar\\Kestrune\xc3\xa7", "\xf0\x9f\x8e\xae"}},
    // An unpaired surrogate drops its argument and all after it.
    {u"p --lang=tr a\xd800 --quiet", {"p", "--lang=tr"}},
    {u"p a\xdc00", {"p"}},
    {u"p ok \xd83c\xdfae \xdfae\xd83c", {"p", "ok", "\xf0\x9f\x8e\xae"}},
    {u"p\xd800 --quiet", {}},
    {u"p \"\xdbff", {"p"}},
};

TEST(CommandLineTest, SplitsAndConvertsByTheWindowsRules) {
  for (const SplitCase& c : kSplitCases) {
    EXPECT_EQ(command_line_arguments(c.line, u"C:\\Games\\KST-Setup.exe"), c.expected)
        << "line of " << c.line.size() << " code units, case " << (&c - kSplitCases);
  }
}

TEST(CommandLineTest, ProcessArgumentsIncludeTheProgram) {
  char name[] = "kst";
  char* argv[] = {name, nullptr};
  const Args args = process_arguments(1, argv);
  ASSERT_FALSE(args.empty());
#ifndef _WIN32
  EXPECT_EQ(args, Args{"kst"});
#endif
}

#ifndef _WIN32
TEST(CommandLineTest, ArgumentsStopAtTheFirstThatIsNoValidUnicode) {
  struct Case {
    std::vector<std::string> argv;
    Args expected;
  };
  const Case cases[] = {
      {{"kst", "--quiet", "T\xc3\xbc" "rk\xc3\xa7" "e", "\xf0\x9f\x8e\xae"},
       {"kst", "--quiet", "T\xc3\xbc" "rk\xc3\xa7" "e", "\xf0\x9f\x8e\xae"}},
      {{"kst", "--quiet", "bad\xff", "--root", "/a/b/c"}, {"kst", "--quiet"}},
      {{"kst", "\xc0\xaf"}, {"kst"}},          // overlong '/'
      {{"kst", "\xed\xa0\x80"}, {"kst"}},      // a surrogate
      {{"kst", "\xf4\x90\x80\x80"}, {"kst"}},  // above U+10FFFF
      {{"kst", "\xe2\x80"}, {"kst"}},          // cut short
      {{"\x80kst", "--quiet"}, {}},            // already the program's name
  };
  for (const Case& c : cases) {
    std::vector<std::string> copy = c.argv;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    EXPECT_EQ(process_arguments(static_cast<int>(argv.size()), argv.data()), c.expected);
  }
}
#endif

}  // namespace
}  // namespace kvn::installer
