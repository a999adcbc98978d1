#include "command_line_quote.h"

#include <string_view>

namespace kvn::host {
namespace {

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_argument(std::string& line, std::string_view argument) {
  if (!needs_quotes(argument)) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes before a quote give n backslashes and a literal quote.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote are literal.
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: backslashes before it must come out as themselves.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::optional<std::string> windows_command_line(const std::string& program,
                                                const std::vector<std::string>& arguments) {
  if (program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  std::string line = "\"" + program + "\"";
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    line += ' ';
    append_argument(line, argument);
  }
  return line;
}

}  // namespace kvn::host
