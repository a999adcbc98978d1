// The one failure value of the setup program: "I" and three digits. No code means success.
#pragma once

#include <optional>
#include <string>

namespace kvn::installer {

using InstallCode = std::string;
using InstallResult = std::optional<InstallCode>;

}  // namespace kvn::installer
