/*
 * Sorts arguments into positional ones and options checked against a caller's table, and turns
 * number text into integers. Option values stay plain strings in a multimap, which is how
 * repeatable options keep all their values; commands convert them afterwards. Parsing stops at the
 * first error.
 */
#include "cli.h"

#include <charconv>

namespace kst {

std::optional<std::string> Args::value(std::string_view name) const {
  auto it = options_.find(std::string(name));
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

// Equal keys in a multimap keep their insertion order, so the values come back in command-line
// order. An option that was not given yields an empty vector.
std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> out;
  auto [first, last] = options_.equal_range(std::string(name));
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

ToolResult<Args> parse_args(std::span<const std::string> args, std::span<const OptionSpec> specs) {
  Args out;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || !a.starts_with("--") || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--a=b=c" gives name "a" and value "b=c", and "--a=" gives an
    // empty value rather than a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return std::unexpected(ToolError::usage("unknown option --" + name));
    if (!spec->repeatable && out.options_.contains(name)) {
      return std::unexpected(ToolError::usage("--" + name + " given twice"));
    }
    if (!spec->takes_value) {
      if (inline_value) return std::unexpected(ToolError::usage("--" + name + " takes no value"));
      out.options_.emplace(name, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size())
        return std::unexpected(ToolError::usage("--" + name + " needs a value"));
      // Takes the next argument whatever it looks like, even one starting with "--", and advances
      // i so that it is not read again as an argument.
      inline_value = args[++i];
    }
    out.options_.emplace(name, *inline_value);
  }
  return out;
}

namespace {
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  T v{};
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: the error code catches overflow, such as 4294967296 for 32 bits, and
  // the end position catches trailing text, such as "12x".
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

}  // namespace kst
