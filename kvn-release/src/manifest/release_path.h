// A relative file path from a manifest, held inside its base directory and valid as a Windows
// file name. Only check_release_path makes one, so holding a ReleasePath means it was checked.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace kvn {

class ReleasePath {
 public:
  ReleasePath() = default;
  const std::string& str() const { return text_; }
  bool operator==(const ReleasePath&) const = default;
  auto operator<=>(const ReleasePath&) const = default;

 private:
  friend Result<ReleasePath> check_release_path(std::string_view text);
  explicit ReleasePath(std::string_view text) : text_(text) {}
  std::string text_;
};

Result<ReleasePath> check_release_path(std::string_view text);

// `text` as a JSON string literal, for messages that quote a path.
std::string quote_json(std::string_view text);

}  // namespace kvn
