// The report of a stand-in program that tells how it was started (the process probe of the
// process-start tests, the PowerShell stand-in of the script tests): "key=value" lines in a file.
// Texts travel as hex of their UTF-8 bytes: the command line ("cmdline"), each argument ("arg",
// in order), the folder ("cwd") and each variable ("env:NAME", or "unset" for one not set). Other
// values are plain words.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::test {

struct ChildReport {
  std::string command_line;
  std::vector<std::string> arguments;
  // Every other key with its value, texts decoded.
  std::map<std::string, std::string> values;
};

ChildReport parse_child_report(std::string_view text);
// Waits for the report at `path` (written under another name and renamed, so it is whole); a
// report that never comes gives nothing after a generous time.
std::optional<ChildReport> await_child_report(const std::string& path);

}  // namespace kvn::test
