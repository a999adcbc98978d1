// The folder a release is made from: every regular file below it, with its '/'-separated
// relative path, sorted by path bytes as the manifest lists files. Symbolic links (also links to
// folders), junctions and special files are refused, never followed: a release holds exactly the
// bytes that lie in the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "file_io.h"
#include "tool_error.h"

namespace kst {

struct SourceFile {
  std::string path;  // relative, '/'-separated, UTF-8
  fs::path full;
  std::uint64_t size = 0;
};

ToolResult<std::vector<SourceFile>> scan_source_tree(const fs::path& root);

}  // namespace kst
