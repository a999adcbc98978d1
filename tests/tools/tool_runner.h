// Running kst-release in the tests as a release engineer runs it, and a
// signing key made by the tool itself at run time (never a committed one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "build_paths.h"
#include "sample_data.h"

namespace kst::test {

inline const std::string kTool = std::string(kvn::test::binary_dir()) + "/bin/kst-release";

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  // The last non-empty line of standard output.
  std::string last_line() const;
};

// Runs kst-release with `args` (no shell interpretation of their contents).
RunResult run_tool(const std::vector<std::string>& args);

// A signing key made with `kst-release keygen` and a trust-roots file listing it.
struct ToolKey {
  fs::path pem;
  fs::path trust;
  std::string key_id;
};
ToolKey make_key(const fs::path& dir, const std::string& name = "release");

// The options every test publish uses: fixed created time, fast compression, and a century of
// validity unless `extra` sets the validity.
std::vector<std::string> publish_args(const ToolKey& key, const fs::path& folder,
                                      const fs::path& out, std::uint32_t version,
                                      std::vector<std::string> extra = {});

}  // namespace kst::test
