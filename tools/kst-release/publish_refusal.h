// How the steps of publish refuse: every refusal is the two last lines publish prints, the rule
// and what it concerns in words, then the refusal itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "explain.h"
#include "tool_error.h"

namespace kst {

// Why publish refused, as the two last lines it prints: the rule and what it concerns in words
// (why()), then the refusal itself (message()).
using PublishRefusal = ToolError;

// The rule of the tool's writes and reads of OUT and of the folder.
inline constexpr std::string_view kFilesRule =
    "every file of the folder and of OUT must be readable, "
    "and OUT writable";

// A refusal whose last line is words already; `rule` says which rule it broke.
inline std::unexpected<PublishRefusal> failed(std::string_view rule, std::string text,
                                              Concerned concerned = {}) {
  return std::unexpected(ToolError::failed(std::move(text), why_line(rule, concerned)));
}
inline std::unexpected<PublishRefusal> failed(std::string_view rule, const ToolError& error,
                                              Concerned concerned = {}) {
  return failed(rule, error.message(), std::move(concerned));
}

// A refusal by a release error: its rule in words, then its display text.
inline std::unexpected<PublishRefusal> refused(const kvn::ReleaseError& error,
                                               Concerned concerned = {}) {
  return std::unexpected(
      ToolError::failed(last_line_of(error), why_line(rule_of(error), concerned)));
}

}  // namespace kst
