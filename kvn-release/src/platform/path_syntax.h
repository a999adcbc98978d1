// How the system spells paths: what makes one absolute, how it splits into components, how it
// reads a path typed otherwise, and where the installer puts a game by default. These work on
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

// The path as the system itself reads it, so that two spellings of one folder become one text.
// Windows: separators made '\', repeated ones dropped, a drive letter in upper case, and the
// dots and spaces that end a name removed. Windows drops them from the last name whenever it
// opens a path (and a final dot from the others), and Explorer can neither make nor open a
// folder whose name ends so; a name made of nothing else is left for the root's check to
// refuse. A "\\?\" path is taken by Windows as it stands, and so here. Elsewhere every byte of a
// name counts: the path as given.
std::string system_spelling(std::string_view path);

// Whether `name` is one the system would not keep as written (Windows: it ends with a dot or a
// space, which system_spelling leaves only on a name made of nothing else).
bool name_changed_by_system(std::string_view name);

// Equal as paths: the same prefix, root and names (separators may differ).
bool same_path(std::string_view a, std::string_view b);

// Where a game is installed when the player names no folder ("C:\Games\KST" on Windows,
// $HOME/Games/KST elsewhere).
std::string default_install_root();

// The system's separator, for paths shown to or typed by the player.
char preferred_separator();

}  // namespace kvn
