// HTTPS locations on the content server. A ReleaseUrl can only be made by parse_base_url and
// join, so every URL the program requests has passed the host and path rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kvn {

class ReleaseUrl {
 public:
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // "https://" host [":" port] path: the request URL.
  std::string text() const;
  bool operator==(const ReleaseUrl&) const = default;

 private:
  friend Result<ReleaseUrl> parse_base_url(std::string_view text);
  friend Result<ReleaseUrl> join(const ReleaseUrl& base, std::string_view relative);
  std::string host_;
  std::string path_;
  std::optional<std::uint16_t> port_;
};

// Parses the content server's base URL; the result's path always ends with "/".
Result<ReleaseUrl> parse_base_url(std::string_view text);

// `base` (path ending in "/") followed by `relative`, every segment checked.
Result<ReleaseUrl> join(const ReleaseUrl& base, std::string_view relative);

}  // namespace kvn
