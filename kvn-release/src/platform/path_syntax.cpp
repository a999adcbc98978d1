/*
 * Compares two paths by their split parts, so names differing in case differ.
 */
#include "platform/path_syntax.h"

namespace kvn {

bool same_path(std::string_view a, std::string_view b) {
  PathParts x = split_path(a);
  PathParts y = split_path(b);
  return x.prefix == y.prefix && x.has_root == y.has_root && x.names == y.names;
}

}  // namespace kvn
