/*
 * Runs the release tool as a child process and returns its exit code with both output streams
 * captured apart. Key making goes through the same runner, while the publish helper only builds an
 * argument list for the caller to run.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "child.h"

namespace kst::test {

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b"; empty output gives an empty
// string.
std::string RunResult::last_line() const {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

RunResult run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  const kvn::test::ChildResult child = kvn::test::run_child(
      argv,
      kvn::test::ChildOptions().streams(kvn::test::Stream::Capture, kvn::test::Stream::Capture));
  RunResult r;
  // Codes from 128 up, where shells report death by a signal, become -1: 139 turns into -1, while
  // 2 stays 2.
  r.code = child.exit_code < 128 ? child.exit_code : -1;
  r.out = child.output;
  r.err = child.errors;
  return r;
}

ToolKey make_key(const fs::path& dir, const std::string& name) {
  ToolKey k;
  k.pem = dir / (name + ".pem");
  k.trust = dir / (name + "-trust.txt");
  RunResult r = run_tool({"keygen", k.pem.string(), "--label", name + " key"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string line = r.last_line();
  // The last line of keygen's output serves twice: its first 16 characters are the key id, and the
  // whole line is the entry in the trust file.
  k.key_id = line.substr(0, 16);
  std::string text = "# trust roots made by the test\n" + line + "\n";
  write_file(k.trust, kvn::as_bytes(text));
  return k;
}

std::vector<std::string> publish_args(const ToolKey& key, const fs::path& folder,
                                      const fs::path& out, std::uint32_t version,
                                      std::vector<std::string> extra) {
  std::vector<std::string> args = {"publish",
                                   "--key",
                                   key.pem.string(),
                                   "--package",
                                   "game",
                                   "--version",
                                   std::to_string(version),
                                   "--created",
                                   "2026-01-01T00:00:00Z",
                                   "--zstd-level",
                                   "3"};
  // Valid for a century, so that check-release (which checks expiry) passes for years, unless
  // the test sets the validity itself.
  bool validity = std::any_of(extra.begin(), extra.end(), [](const std::string& a) {
    // Only these two options hold back the default validity; anything else in `extra` is added to
    // it.
    return a == "--not-after" || a == "--valid-days";
  });
  if (!validity) args.insert(args.end(), {"--valid-days", "36000"});
  args.insert(args.end(), extra.begin(), extra.end());
  // The two folders go last, after every option and its value.
  args.push_back(folder.string());
  args.push_back(out.string());
  return args;
}

}  // namespace kst::test
