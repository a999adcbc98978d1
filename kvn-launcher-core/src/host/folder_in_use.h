// Whether a running program was started from inside a folder, or from one file, so that files in
// use are neither replaced nor deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update_context.h"

namespace kvn::host {

// The form paths are compared in: '/' becomes '\', a leading "\\?\" goes, trailing '\' go, ASCII
// letters are lower-cased (other letters stay as they are).
std::string normalize_path_text(std::string_view path);

// True when some process's executable lies inside `folder` at any depth. Never fails: what
// cannot be read counts as not in use. On Windows a process the system does not let this user
// look at (an elevated game, one an anti-cheat driver protects) is known only by its image's
// file name: it counts when a file of that name lies in `folder` (holds_program_named).
bool folder_in_use(const std::string& folder);

// True when some process runs the program file `program` itself (compared as given and by its
// final path, in the normalized form). The setup program's own launcher copy in the root is such
// a file: it cannot be replaced or removed while it runs. Never fails, like folder_in_use; a
// process this user may not look at counts when its image's file name is `program`'s.
bool program_in_use(const std::string& program);

// Whether a file at any depth in `folder` (links and junctions not followed) is named one of
// `names`, compared without regard to ASCII case. Never fails: what cannot be listed holds none.
bool holds_program_named(const std::string& folder, const std::vector<std::string>& names);

// Whether `a` and `b` are the same name but for the case of ASCII letters, as Windows compares
// file names.
bool same_name(std::string_view a, std::string_view b);

class SystemInUse : public InUseQuery {
 public:
  bool folder_in_use(const std::string& folder) override { return host::folder_in_use(folder); }
};

}  // namespace kvn::host
