// Opens the installer window and runs its event loop until it closes; returns the exit code
// (0 when it closed normally, 1 when the window system could not start).
#pragma once

#include "main/modes.h"

namespace kvn::installer {

int run_window(const StartupOptions& options);

}  // namespace kvn::installer
