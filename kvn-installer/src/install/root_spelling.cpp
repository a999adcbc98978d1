/*
 * Trims the typed text, respells it by the system's rules and then by the names on disk, and
 * strips trailing separators last, from the result of both.
 */
#include "install/root_spelling.h"

#include "platform/path_syntax.h"

namespace kvn::installer {

std::string normalize_install_root(std::string_view text, FileSystem& fs) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Blank text ends here as an empty root, so the search for the last character below cannot fail.
  if (first == std::string_view::npos) return {};
  std::string root = fs.stored_spelling(
      system_spelling(text.substr(first, text.find_last_not_of(kBlanks) - first + 1)));
  const std::string_view separators = preferred_separator() == '\\' ? "\\/" : "/";
  // One separator goes per pass: "/a//" becomes "/a/", then "/a".
  while (root.size() > 1 && separators.find(root.back()) != std::string_view::npos) {
    // Only separators that follow a name go: "C:\" and "/" stay what they are.
    if (split_path(std::string_view(root).substr(0, root.size() - 1)).names.empty()) break;
    root.pop_back();
  }
  return root;
}

}  // namespace kvn::installer
