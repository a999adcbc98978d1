// An X server of a test's own (Xvfb), the commands run against it (xdotool, ImageMagick) and
// screenshots taken through its own connection, for tests of real windows. POSIX only.
#pragma once

#include <memory>
#include <string>

#include "child.h"
#include "screen_image.h"

namespace kvn::test {

class VirtualDisplay {
 public:
  // Starts Xvfb with one 1024 x 768 screen; it picks a free display number and tells it.
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<number>", or empty when the server did not start.
  const std::string& name() const { return name_; }
  // Output of a shell command run on this display, blanks at the end removed.
  std::string run(const std::string& command) const;
  // The resolution programs started from now on read: GLFW reports dpi / 96 as the content scale.
  void set_dpi(int dpi) const;
  // The pixels of the screen's region `box`; empty when the region cannot be read (it does not
  // lie on the screen, or the server is gone).
  Image capture(const Box& box);

 private:
  struct Connection;

  std::unique_ptr<RunningChild> server_;
  std::string name_;
  // Opened by the first capture, closed before the server ends.
  std::unique_ptr<Connection> connection_;
};

}  // namespace kvn::test
