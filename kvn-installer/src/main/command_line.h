// The program's arguments. Windows hands a process one command-line text; the program splits it
// itself, by the rules every Windows C runtime follows, so that the Linux build can test exactly
// what the Windows program does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvn::installer {

// Splits a command line into arguments. The first argument is the program name: quotes only
// group blanks there and backslashes are literal. In the arguments after it, blanks (space, tab)
// outside quotes separate arguments; 2n backslashes before a quote give n backslashes and the
// quote toggles quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote;
// other backslashes are literal; inside quotes, two quotes give one literal quote. An empty
// command line gives `executable_path` as the only argument.
std::vector<std::u16string> split_command_line(std::u16string_view command_line,
                                               std::u16string_view executable_path);

// UTF-8 forms of `arguments`, in order, up to the first that is not valid UTF-16 (an unpaired
// surrogate): that one and all after it are dropped.
std::vector<std::string> arguments_to_utf8(const std::vector<std::u16string>& arguments);

// Both steps: the arguments of a command line as UTF-8.
std::vector<std::string> command_line_arguments(std::u16string_view command_line,
                                                std::u16string_view executable_path);

// The arguments of this process. On Windows they come from the process's command-line text
// (argc and argv are not used); elsewhere from argv.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace kvn::installer
