// Whether a running program was started from inside a folder, or from one file, so that files in
// use are neither replaced nor deleted.
#pragma once

#include <string>
#include <string_view>

#include "update_context.h"

namespace kvn::host {

// The form paths are compared in: '/' becomes '\', a leading "\\?\" goes, trailing '\' go, ASCII
// letters are lower-cased (other letters stay as they are).
std::string normalize_path_text(std::string_view path);

// True when some process's executable lies inside `folder` at any depth. Never fails: what
// cannot be read counts as not in use.
bool folder_in_use(const std::string& folder);

// True when some process runs the program file `program` itself (compared as given and by its
// final path, in the normalized form). The setup program's own launcher copy in the root is such
// a file: it cannot be replaced or removed while it runs. Never fails, like folder_in_use.
bool program_in_use(const std::string& program);

class SystemInUse : public InUseQuery {
 public:
  bool folder_in_use(const std::string& folder) override { return host::folder_in_use(folder); }
};

}  // namespace kvn::host
