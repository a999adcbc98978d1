/*
 * Delivers the program's arguments as UTF-8, the program name first. On Windows the raw UTF-16
 * command line is fetched, split by split_command_line and converted by arguments_to_utf8;
 * elsewhere argv is taken over after a UTF-8 check. On both paths the list ends before the first
 * argument that is not valid Unicode, so a caller may receive fewer arguments than were typed,
 * even none. Splitting and conversion call no Windows function and are built on each platform.
 */
#include "main/command_line.h"

#include <cwchar>
#include <optional>

#include "platform/utf16.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvn::installer {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';

bool is_blank(char16_t c) {
  return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view command_line,
                                               std::u16string_view executable_path) {
  if (command_line.empty()) return {std::u16string(executable_path)};
  std::vector<std::u16string> arguments;
  std::size_t i = 0;
  const std::size_t n = command_line.size();

  // A program name cannot contain a quote, so quotes in it only group and nothing is escaped.
  std::u16string current;
  // Backslashes are ordinary characters in this first part: "C:\My Dir\a.exe" in quotes gives
  // C:\My Dir\a.exe. A line that begins with a blank gives an empty program name.
  bool quoted = false;
  for (; i < n; ++i) {
    const char16_t c = command_line[i];
    if (c == kQuote) {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      current += c;
    }
  }
  arguments.push_back(std::move(current));
  while (i < n && is_blank(command_line[i])) ++i;

  // A moved-from string has no specified content, so it is cleared before it is used again.
  current.clear();
  quoted = false;
  // A quote right at the end still makes an argument, even an empty one ("").
  bool pending = false;
  while (i < n) {
    const char16_t c = command_line[i];
    if (is_blank(c) && !quoted) {
      arguments.push_back(std::move(current));
      current.clear();
      pending = false;
      while (i < n && is_blank(command_line[i])) ++i;
      continue;
    }
    pending = true;
    // Backslashes count as escapes only in front of a quote, so the whole run is read before
    // deciding. Each pair gives one backslash, and an odd one left over makes the quote literal:
    // three and a quote give \". After an even run the quote is left for the next round, where it
    // opens or closes quoting.
    if (c == kBackslash) {
      std::size_t count = 0;
      while (i < n && command_line[i] == kBackslash) {
        ++count;
        ++i;
      }
      if (i < n && command_line[i] == kQuote) {
        current.append(count / 2, kBackslash);
        if (count % 2 == 1) {
          current += kQuote;
          ++i;
        }
      } else {
        current.append(count, kBackslash);
      }
      continue;
    }
    if (c == kQuote) {
      // Inside quotes, a doubled quote stands for one literal quote and the quoting goes on:
      // "a""b" gives a"b.
      if (quoted && i + 1 < n && command_line[i + 1] == kQuote) {
        current += kQuote;
        ++i;
      } else {
        quoted = !quoted;
      }
    } else {
      current += c;
    }
    ++i;
  }
  // Blanks at the end leave nothing pending and add no argument, while an unclosed quote simply
  // runs to the end of the line.
  if (pending) arguments.push_back(std::move(current));
  return arguments;
}

// Stops at the first failure instead of skipping it, so the arguments that remain keep their
// positions.
std::vector<std::string> arguments_to_utf8(const std::vector<std::u16string>& arguments) {
  std::vector<std::string> out;
  for (const std::u16string& argument : arguments) {
    std::optional<std::string> text = utf8_from_utf16(argument);
    if (!text) break;
    out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> command_line_arguments(std::u16string_view command_line,
                                                std::u16string_view executable_path) {
  return arguments_to_utf8(split_command_line(command_line, executable_path));
}

#ifdef _WIN32

namespace {

std::u16string from_wide(const wchar_t* text, std::size_t size) {
  return std::u16string(text, text + size);
}

std::u16string executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    // A path that does not fit is cut and reported with the full buffer size, so only a smaller
    // result is complete. Otherwise the buffer doubles, from 260 to 520 and on, and the call is
    // repeated.
    if (size < path.size()) return from_wide(path.data(), size);
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::vector<std::string> process_arguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  const std::u16string text = from_wide(line, line == nullptr ? 0 : wcslen(line));
  // A null line is treated as empty. The executable's path is looked up only then, as
  // split_command_line uses it in no other case.
  return command_line_arguments(text, text.empty() ? executable_path() : std::u16string());
}

#else

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // The minimum is the smallest code point that needs this length. The bytes C0 80 decode to
      // 0, which is below 0x80, and are refused as overlong.
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The range D800 to DFFF holds surrogates, which UTF-8 may not carry: ED A0 80 decodes to D800
    // and fails here.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    // As on Windows: text that is no valid Unicode hides itself and everything after it.
    if (!valid_utf8(argv[i])) break;
    arguments.emplace_back(argv[i]);
  }
  return arguments;
}

#endif

}  // namespace kvn::installer
