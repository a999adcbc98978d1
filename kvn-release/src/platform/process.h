// Process facts the engine needs.
#pragma once

#include <cstdint>

namespace kvn {

std::uint64_t current_process_id();

}  // namespace kvn
