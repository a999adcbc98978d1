// How a kst-release command fails, the way the setup program's InstallResult says how an install
// failed: a code that decides the exit code, and the text the command prints for it. Helpers
// return ToolResult<T>; the command prints the error and exits with its exit code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kst {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class ToolCode : std::uint8_t {
  Failed,  // the work was refused or could not be done
  Usage,   // the command line is wrong; the command's usage follows the message
};

class ToolError {
 public:
  static ToolError usage(std::string message) { return {ToolCode::Usage, std::move(message), {}}; }
  // `why` says in words which rule was broken and by what, for the line before the last.
  static ToolError failed(std::string message, std::string why = {}) {
    return {ToolCode::Failed, std::move(message), std::move(why)};
  }

  ToolCode code() const { return code_; }
  int exit_code() const { return code_ == ToolCode::Usage ? kExitUsage : kExitFailed; }
  // The text of the last line the command prints.
  const std::string& message() const { return message_; }
  // The line before it; empty when the caller words the rule itself.
  const std::string& why() const { return why_; }

 private:
  ToolError(ToolCode code, std::string message, std::string why)
      : code_(code), message_(std::move(message)), why_(std::move(why)) {}

  ToolCode code_;
  std::string message_;
  std::string why_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace kst
