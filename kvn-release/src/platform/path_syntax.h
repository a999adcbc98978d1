// How the system spells paths: what makes one absolute, how it splits into components, and
// where the installer puts a game by default. Install roots are kept as typed, so these work on
// the text, never on the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// A path split as the system reads it: the drive or share prefix (Windows only, may be empty),
// whether a root separator follows it, and the names after it (empty names from repeated
// separators dropped, "." and ".." kept as written).
struct PathParts {
  std::string prefix;
  bool has_root = false;
  std::vector<std::string> names;

  // Components counted the system's way: the prefix and the root each count as one.
  std::size_t component_count() const {
    return (prefix.empty() ? 0 : 1) + (has_root ? 1 : 0) + names.size();
  }
  bool absolute() const;
  // The path made of the prefix, the root and the first `count` names.
  std::string ancestor(std::size_t count) const;
};

PathParts split_path(std::string_view path);

// Equal as paths: the same prefix, root and names (separators may differ).
bool same_path(std::string_view a, std::string_view b);

// Where a game is installed when the player names no folder ("C:\Games\KST" on Windows,
// $HOME/Games/KST elsewhere).
std::string default_install_root();

// The system's separator, for paths shown to or typed by the player.
char preferred_separator();

}  // namespace kvn
