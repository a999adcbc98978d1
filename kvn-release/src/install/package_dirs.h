// What counts as a package folder and a version folder under packages/: a package folder has a
// valid package name, a version folder a canonical decimal name, and neither is a link. Names
// the engine did not make (stage and trash folders, stray files) are never taken for either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace kvn {

// The version a folder name stands for: decimal digits without sign or leading zeros, at most
// 4294967295.
std::optional<std::uint32_t> parse_version_name(std::string_view name);

// Package folders of the root, in ascending byte order of their names. A missing packages
// folder has none; a listing that fails otherwise is an error, since callers that delete what
// no release references must not take an unreadable folder for an empty one.
FsResult<std::vector<std::string>> list_packages(FileSystem& fs, std::string_view root);

// Version folders of one package, ascending; a missing package folder has none.
FsResult<std::vector<std::uint32_t>> list_versions(FileSystem& fs, std::string_view root,
                                                   std::string_view package);

}  // namespace kvn
