/*
 * Gives the in-use queries their shared path and name comparisons and a folder search. Callers
 * normalize both paths before comparing them. The Windows folder query turns to the search once no
 * readable image path has matched.
 */
#include "folder_in_use.h"

#include <algorithm>

#include "platform/fs.h"

namespace kvn::host {

std::string normalize_path_text(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  // Runs after the slashes are turned, so "//?/C:/Games/" loses its prefix too and ends as
  // "c:\games".
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Equal sizes are checked first, since std::equal would read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool holds_program_named(const std::string& folder, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    // Moved out, not referenced: the pop and later pushes would invalidate a reference into
    // `pending`.
    const std::string at = std::move(pending.back());
    pending.pop_back();
    auto entries = FileSystem::native().list(at);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.kind == FileKind::Directory) {
        pending.push_back(path_join(at, e.name));
      } else if (e.kind == FileKind::File &&
                 std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return same_name(n, e.name); })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace kvn::host
