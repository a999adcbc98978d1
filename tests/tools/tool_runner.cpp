#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kst::test {
namespace {

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string RunResult::last_line() const {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

RunResult run_tool(const std::vector<std::string>& args) {
  TempDir io;
  std::string cmd = shell_quote(kTool);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " >" + shell_quote((io.path() / "out").string()) + " 2>" +
         shell_quote((io.path() / "err").string()) + " </dev/null";
  int status = std::system(cmd.c_str());
  RunResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(io.path() / "out");
  r.err = slurp(io.path() / "err");
  return r;
}

ToolKey make_key(const fs::path& dir, const std::string& name) {
  ToolKey k;
  k.pem = dir / (name + ".pem");
  k.trust = dir / (name + "-trust.txt");
  RunResult r = run_tool({"keygen", k.pem.string(), "--label", name + " key"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string line = r.last_line();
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
    return a == "--not-after" || a == "--valid-days";
  });
  if (!validity) args.insert(args.end(), {"--valid-days", "36000"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(folder.string());
  args.push_back(out.string());
  return args;
}

}  // namespace kst::test
