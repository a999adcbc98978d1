// Free bytes available to the calling user on the volume that holds a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update_context.h"

namespace kvn::host {

// Asks about the nearest existing folder at or above `path`; nothing when unknown.
std::optional<std::uint64_t> free_space(const std::string& path);

class SystemFreeSpace : public FreeSpaceQuery {
 public:
  std::optional<std::uint64_t> free_space(const std::string& path) override {
    return host::free_space(path);
  }
};

}  // namespace kvn::host
