// Command-line reading for kst-release: positional arguments and "--name VALUE",
// "--name=VALUE" or "--flag" options from a fixed table; "--" ends the options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_error.h"

namespace kst {

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takes_value = false;
  bool repeatable = false;
};

class Args {
 public:
  std::vector<std::string> positional;

  bool has(std::string_view name) const { return options_.contains(std::string(name)); }
  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;

 private:
  friend ToolResult<Args> parse_args(std::span<const std::string>, std::span<const OptionSpec>);
  std::multimap<std::string, std::string> options_;
};

// Fails with a usage message on an unknown option, a missing value or a repeated option.
ToolResult<Args> parse_args(std::span<const std::string> args, std::span<const OptionSpec> specs);

// Plain decimal, no sign, within the type.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace kst
