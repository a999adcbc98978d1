// Bits of the system's random source, as text: what names carry that no other program on the
// machine may guess.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kvn {

// `bytes` random bytes as 2 * `bytes` lower-case hex digits; nothing when the random source
// fails.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace kvn
