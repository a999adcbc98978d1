// Process facts the engine and its hosts need.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "error.h"

namespace kvn {

std::uint64_t current_process_id();

// The full path of the running program's file (/proc/self/exe, GetModuleFileNameW).
std::expected<std::string, OsError> current_executable_path();

}  // namespace kvn
