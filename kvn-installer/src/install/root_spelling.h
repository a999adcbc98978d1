// How a root the player typed or picked is spelled from then on. Apart from the driver because the
// marker, the scripts, the window and the uninstaller spell roots the same way, and the marker's
// reader is built into programs (the fuzzers) that have no driver.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace kvn::installer {

// The one spelling of a root that every later step uses and stores (the marker, the
// registration, the uninstaller's own folder), so that all of them agree: surrounding white
// space trimmed, spelled as the system reads it (on Windows '\' separators, no dots or spaces
// at the end of a name, a drive letter in upper case), each existing folder's name as the file
// system stores it (its case on Windows), and trailing separators dropped (a drive or
// file-system root keeps its own). A root typed as D:/X/KST, D:\X\KST. or D:\X\KST\ would
// otherwise be written into the marker as typed while the uninstaller, from its own folder,
// finds D:\X\KST; and in double quotes on the elevated restart's command line a final \"
// reads as a quote.
std::string normalize_install_root(std::string_view text, FileSystem& fs = FileSystem::native());

}  // namespace kvn::installer
