/*
 * Reads Windows paths as text: prefix_length measures the drive, share or device part, split_path
 * cuts the rest into names at either slash, and ancestor joins them again with '\' between.
 * system_spelling makes that round trip and tidies the parts on the way, but hands back a path
 * that is not absolute untouched. No call here reaches the file system.
 */
#include "platform/path_syntax.h"

namespace kvn {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the prefix: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share",
// "\\.\device"; 0 when there is none.
std::size_t prefix_length(std::string_view p) {
  auto next_separator = [&](std::size_t from) {
    std::size_t i = from;
    while (i < p.size() && !is_separator(p[i])) ++i;
    return i;
  };
  if (p.size() >= 4 && is_separator(p[0]) && is_separator(p[1]) && (p[2] == '?' || p[2] == '.') &&
      is_separator(p[3])) {
    std::string_view rest = p.substr(4);
    // Four characters plus "C:" make 6; the separator that follows is left for has_root.
    if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == ':') return 6;
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
        is_separator(rest[3])) {
      // The server name starts at 8, after "\\?\UNC\": in "\\?\UNC\srv\data\x" it ends at 11 and
      // the share at 16, which is the prefix length.
      std::size_t server_end = next_separator(8);
      return server_end < p.size() ? next_separator(server_end + 1) : server_end;
    }
    return next_separator(4);
  }
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    std::size_t server_end = next_separator(2);
    if (server_end == 2) return 0;  // "\\\" is no share
    return server_end < p.size() ? next_separator(server_end + 1) : server_end;
  }
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') return 2;
  return 0;
}

}  // namespace

PathParts split_path(std::string_view path) {
  PathParts parts;
  std::size_t n = prefix_length(path);
  parts.prefix = std::string(path.substr(0, n));
  parts.has_root = n < path.size() && is_separator(path[n]);
  // A share prefix always carries its root: "\\server\share" names the share's root folder.
  if (!parts.prefix.empty() && is_separator(parts.prefix[0]) && parts.prefix.size() > 2 &&
      parts.prefix.find(':') == std::string::npos)
    parts.has_root = true;
  std::size_t i = n;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > i) parts.names.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

bool PathParts::absolute() const {
  // "C:x" has a prefix but no root and "\x" a root but no prefix: Windows resolves both against a
  // current folder or drive, so neither is absolute.
  return !prefix.empty() && has_root;
}

std::string PathParts::ancestor(std::size_t count) const {
  // With prefix "C:", a root and the names Games and KST, a count of 1 gives "C:\Games"; a count
  // beyond the names gives the whole path.
  std::string out = prefix;
  if (has_root) out += '\\';
  for (std::size_t k = 0; k < count && k < names.size(); ++k) {
    if (k > 0) out += '\\';
    out += names[k];
  }
  return out;
}

std::string system_spelling(std::string_view path) {
  PathParts parts = split_path(path);
  if (!parts.absolute()) return std::string(path);
  const bool verbatim = parts.prefix.size() >= 4 && parts.prefix[2] == '?';
  for (char& c : parts.prefix) {
    if (c == '/') c = '\\';
  }
  if (parts.prefix.size() == 2 && parts.prefix[0] >= 'a' && parts.prefix[0] <= 'z')
    parts.prefix[0] = static_cast<char>(parts.prefix[0] - 'a' + 'A');
  if (!verbatim) {
    for (std::string& name : parts.names) {
      // "save. ." is cut to "save", while ".." has no other character to keep and stays whole.
      const std::size_t kept = name.find_last_not_of(". ");
      if (kept != std::string::npos) name.resize(kept + 1);
    }
  }
  return parts.ancestor(parts.names.size());
}

bool name_changed_by_system(std::string_view name) {
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

std::string default_install_root() {
  return "C:\\Games\\KST";
}

char preferred_separator() {
  return '\\';
}

}  // namespace kvn
