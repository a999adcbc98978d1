// Process facts the engine and its hosts need.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "error.h"

namespace kvn {

std::uint64_t current_process_id();

// Whether a process with this id is running (or exists at all, as far as this user can tell).
bool process_running(std::uint64_t id);

// The full path of the running program's file (/proc/self/exe, GetModuleFileNameW).
std::expected<std::string, OsError> current_executable_path();

}  // namespace kvn
