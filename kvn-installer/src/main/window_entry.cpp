#include "main/window_entry.h"

#include <iostream>

namespace kvn::installer {

// This build has no window yet: it says so the way a window system that cannot start does.
int run_window(const StartupOptions&) {
  std::cerr << "Error: the installer window is not part of this build; use --quiet --root "
               "<folder>\n";
  return 1;
}

}  // namespace kvn::installer
