/*
 * Waits for a report file and turns its lines into a ChildReport. await_child_report polls the
 * path and hands the text on only when the closing line is there; parse_child_report then splits
 * it at newlines and passes the hex values through unhex.
 */
#include "child_report.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_report_writer.h"
#include "temp_dir.h"

namespace kvn::test {
namespace {

// Two digits make one byte, so "4869" gives "Hi"; a single digit left at the end is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

ChildReport parse_child_report(std::string_view text) {
  ChildReport report;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=', line.starts_with("env:") ? 4 : 0);
    const std::string key(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? "" : line.substr(eq + 1);
    if (key == "cmdline") {
      report.command_line = unhex(value);
    } else if (key == "arg") {
      // The bare word "unset" is not hex and is kept as it is. A variable whose text is "unset"
      // arrives as "756e736574", so the two stay apart.
      report.arguments.push_back(unhex(value));
    } else if (key == "cwd" || (key.starts_with("env:") && value != "unset")) {
      report.values[key] = unhex(value);
    } else {
      report.values[key] = std::string(value);
    }
  }
  return report;
}

std::optional<ChildReport> await_child_report(const std::string& path) {
  // 3000 tries with 10 ms between them give up after about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(path)) {
      const std::string text = read_text(path);
      if (text.ends_with(kReportEnd)) return parse_child_report(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace kvn::test
