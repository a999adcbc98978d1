#include "main/command_line.h"

#include <gtest/gtest.h>

#include "host/command_line_quote.h"
#include "install/driver.h"
#include "main/modes.h"
#include "platform/path_syntax.h"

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

// UTF-16 of UTF-8 text, as Windows hands a command line to a program.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    char32_t c = byte(0);
    std::size_t length = 1;
    if (c >= 0xf0) {
      c = (c & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
      length = 4;
    } else if (c >= 0xe0) {
      c = (c & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
      length = 3;
    } else if (c >= 0xc0) {
      c = (c & 0x1f) << 6 | (byte(1) & 0x3f);
      length = 2;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

// A path written the Windows way ("D:\\X\\KST"), in this system's spelling.
std::string system_path(std::string_view windows) {
  std::string out(windows);
  if (preferred_separator() == '\\') return out;
  if (const std::size_t drive = out.find(":\\"); drive != std::string::npos && drive > 0) {
    out.erase(drive - 1, 2);
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A root reaches the program as typed (command line, folder field), travels on the elevated
// restart's command line and comes back through the program's own splitter: every way round it
// must arrive as the one normalised root. Windows reads the final \" of "D:\X\KST\" as a quote,
// which is why no root keeps a trailing separator.
TEST(CommandLineTest, RootsRoundTripThroughQuotingAndSplitting) {
  struct Case {
    std::string typed;
    std::string root;  // normalised
  };
  std::vector<Case> cases = {
      {"D:\\X\\KST", "D:\\X\\KST"},
      {"D:\\X\\KST\\", "D:\\X\\KST"},
      {"D:\\X\\KST\\\\\\", "D:\\X\\KST"},
      {"  D:\\My Games\\K S T\\ \t", "D:\\My Games\\K S T"},
      {"D:\\Oyunlar "
       "\xc3\xa7\xc4\x9f\xc4\xb1\xc4\xb0\xc3\xb6\xc5\x9f\xc3\xbc\\\xe6\xb8\xb8\xe6\x88\x8f "
       "\xf0\x9f\x8e\xae\\",
       "D:\\Oyunlar "
       "\xc3\xa7\xc4\x9f\xc4\xb1\xc4\xb0\xc3\xb6\xc5\x9f\xc3\xbc\\\xe6\xb8\xb8\xe6\x88\x8f "
       "\xf0\x9f\x8e\xae"},
      // Quotes are refused as roots, but quoting must still carry them whole.
      {"D:\\a \"b\"\\KST\\", "D:\\a \"b\"\\KST"},
      {"D:\\a\\\"\\", "D:\\a\\\""},
  };
  if (preferred_separator() == '\\') {
    // Spellings Windows reads as the same folder, which is how the uninstaller finds it.
    const Case windows[] = {
        {"D:/X/KST", "D:\\X\\KST"},
        {"d:\\X/KST/", "D:\\X\\KST"},
        {"D:\\X\\\\KST", "D:\\X\\KST"},
        {"D:\\X\\KST.", "D:\\X\\KST"},
        {"D:\\X\\KST. . \t", "D:\\X\\KST"},
        {"D:\\X.\\My Games \\KST", "D:\\X\\My Games\\KST"},
        {"D:\\X\\K.S.T", "D:\\X\\K.S.T"},
        // Names of dots alone are left for the root's check, which refuses them.
        {"D:\\X\\...\\KST", "D:\\X\\...\\KST"},
        // Windows takes a "\\?\" path as it stands.
        {"\\\\?\\D:\\X\\KST.", "\\\\?\\D:\\X\\KST."},
    };
    cases.insert(cases.end(), std::begin(windows), std::end(windows));
  }
  const std::string exe = system_path(
      "C:\\Users\\\xc3\x87"
      "a\xc4\x9flar\\Downloads\\KST-Setup.exe");
  for (const Case& c : cases) {
    const std::string typed = system_path(c.typed);
    const std::string root = system_path(c.root);
    SCOPED_TRACE(typed);
    EXPECT_EQ(normalize_install_root(typed), root);

    // The root on a command line quoted by the Windows rules (how this program starts others):
    // split back, it is the argument again, and the window starts with it normalised.
    for (const std::string& given : {typed, root}) {
      const auto line = host::windows_command_line(exe, {"--start", "--root", given});
      ASSERT_TRUE(line);
      const Args args = command_line_arguments(utf16(*line), u"");
      EXPECT_EQ(args, (Args{exe, "--start", "--root", given}));
      const ModeChoice choice = select_mode(args, exe);
      EXPECT_EQ(choice.window.root_text, root);
      EXPECT_TRUE(choice.window.start_at_once);
    }
    // A root with a double quote is refused before any restart.
    if (root.find('"') != std::string::npos) continue;
    // The elevated restart: Start-Process joins its arguments with spaces, the window's root in
    // the double quotes the script puts round it; the new instance must start with that root.
    const std::string window_root = select_mode({exe, "--root", typed}, exe).window.root_text;
    const std::string elevated = "\"" + exe + "\" --start --root \"" + window_root + "\"";
    const ModeChoice choice = select_mode(command_line_arguments(utf16(elevated), u""), exe);
    EXPECT_EQ(choice.mode, Mode::WindowInstall);
    EXPECT_EQ(choice.window.root_text, root);
    EXPECT_TRUE(choice.window.start_at_once);
  }
}

#ifndef _WIN32
TEST(CommandLineTest, ArgumentsStopAtTheFirstThatIsNoValidUnicode) {
  struct Case {
    std::vector<std::string> argv;
    Args expected;
  };
  const Case cases[] = {
      {{"kst", "--quiet",
        "T\xc3\xbc"
        "rk\xc3\xa7"
        "e",
        "\xf0\x9f\x8e\xae"},
       {"kst", "--quiet",
        "T\xc3\xbc"
        "rk\xc3\xa7"
        "e",
        "\xf0\x9f\x8e\xae"}},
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
