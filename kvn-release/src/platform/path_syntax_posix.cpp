/*
 * Paths split at '/' alone and the prefix stays empty, so a leading slash is all that makes one
 * absolute, and ancestor rebuilds the text with single slashes between the names.
 */
#include <cstdlib>

#include "platform/path_syntax.h"

namespace kvn {

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.has_root = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) parts.names.emplace_back(path.substr(i, end - i));
    // Steps over the separator; after the last name this passes size(), which ends the loop.
    i = end + 1;
  }
  return parts;
}

bool PathParts::absolute() const {
  return has_root;
}

std::string PathParts::ancestor(std::size_t count) const {
  std::string out = has_root ? "/" : "";
  for (std::size_t k = 0; k < count && k < names.size(); ++k) {
    if (k > 0) out += '/';
    out += names[k];
  }
  return out;
}

std::string system_spelling(std::string_view path) {
  return std::string(path);
}

bool name_changed_by_system(std::string_view) {
  return false;
}

std::string default_install_root() {
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME falls back to the root, giving "/Games/KST".
  std::string base = home != nullptr && home[0] == '/' ? home : "/";
  if (base.back() != '/') base += '/';
  return base + "Games/KST";
}

char preferred_separator() {
  return '/';
}

}  // namespace kvn
