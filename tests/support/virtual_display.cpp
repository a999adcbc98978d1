#include "virtual_display.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace kvn::test {

VirtualDisplay::VirtualDisplay() {
  // -displayfd 1: the server writes its display number to its standard output once it accepts
  // clients. -noreset: it keeps its resources (the dpi) when its last client leaves.
  server_ = std::make_unique<RunningChild>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"},
      ChildOptions().streams(Stream::Capture, Stream::Discard));
  for (int i = 0; i < 600 && server_->running(); ++i) {
    const std::string said = server_->output();
    if (const std::size_t end = said.find('\n'); end != std::string::npos) {
      name_ = ":" + said.substr(0, end);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

VirtualDisplay::~VirtualDisplay() {
  server_->signal(SIGTERM);
  server_->wait();
}

std::string VirtualDisplay::run(const std::string& command) const {
  return shell_output("DISPLAY=" + name_ + " " + command + " 2>/dev/null");
}

void VirtualDisplay::set_dpi(int dpi) const {
  run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | DISPLAY=" + name_ + " xrdb -nocpp -merge");
}

}  // namespace kvn::test
