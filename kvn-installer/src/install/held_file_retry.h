// How the removal of an installation waits out a file that a program holds open: how often, and
// how far apart, the uninstaller and its removal script try such a file again.
#pragma once

#include <chrono>

namespace kvn::installer {

// Programs that open a file only for a moment let go within five seconds: an on-access
// virus scanner reading a file just closed, the search indexer, Explorer drawing an icon (each a
// fraction of a second to a couple of seconds). A program the player keeps open holds on; the
// removal then ends after these few seconds and names what stayed, rather than waiting for a
// program that may run on for hours.
// The wait counts the time each try took as well: where the system's own file calls already
// wait for a held file (they do on Windows), one try may use it all.
inline constexpr std::chrono::milliseconds kHeldFileWait{5000};
inline constexpr std::chrono::milliseconds kHeldFilePause{250};
inline constexpr int kHeldFileAttempts = static_cast<int>(kHeldFileWait / kHeldFilePause);

}  // namespace kvn::installer
