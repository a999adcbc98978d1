// The command-line text a Windows program receives. Windows hands a new process one text, and
// the program's C runtime splits it again; this builds the text that splits back into exactly
// the given arguments. Plain text work, so it is built and tested on every system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvn::host {

// The program name in double quotes, then each argument after a space: an argument without
// blanks (space, tab, line feed, vertical tab) or quotes stays as it is; any other, and the empty
// one, goes in double quotes, with the backslashes before a quote (or before the closing quote)
// doubled and every quote escaped by a backslash. Nothing when the program name contains a
// double quote or is empty, since no quoting can carry it (the split takes quotes in the program
// name as grouping only), or when any text contains a NUL.
std::optional<std::string> windows_command_line(const std::string& program,
                                                const std::vector<std::string>& arguments);

}  // namespace kvn::host
