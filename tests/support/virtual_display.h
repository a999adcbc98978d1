// An X server of a test's own (Xvfb) and the commands run against it (xdotool, ImageMagick), for
// tests of real windows. POSIX only.
#pragma once

#include <string>
#include <vector>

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

 private:
  int pid_ = -1;
  std::string name_;
};

// Output of a shell command, blanks at the end removed.
std::string shell_output(const std::string& command);

}  // namespace kvn::test
