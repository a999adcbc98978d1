#include "virtual_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <bit>
#include <chrono>
#include <thread>

namespace kvn::test {
namespace {

// A failed request (a region off the screen) comes back as a null image; Xlib's default handler
// would end the test program instead.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// The 8-bit value of the channel `mask` selects in `pixel`.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
  const unsigned long largest = mask >> std::countr_zero(mask);
  return static_cast<std::uint8_t>(value * 255 / largest);
}

}  // namespace

struct VirtualDisplay::Connection {
  explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display;
};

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
  connection_.reset();
  server_->signal(SIGTERM);
  server_->wait();
}

std::string VirtualDisplay::run(const std::string& command) const {
  return shell_output("DISPLAY=" + name_ + " " + command + " 2>/dev/null");
}

void VirtualDisplay::set_dpi(int dpi) const {
  run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | DISPLAY=" + name_ + " xrdb -nocpp -merge");
}

Image VirtualDisplay::capture(const Box& box) {
  if (name_.empty() || box.width <= 0 || box.height <= 0) return {};
  if (!connection_) {
    XSetErrorHandler(ignore_x_error);
    connection_ = std::make_unique<Connection>(name_);
  }
  Display* display = connection_->display;
  if (display == nullptr) return {};
  XImage* shot = XGetImage(display, DefaultRootWindow(display), box.left, box.top,
                           static_cast<unsigned>(box.width), static_cast<unsigned>(box.height),
                           AllPlanes, ZPixmap);
  if (shot == nullptr) return {};
  Image image{box.width, box.height, {}};
  image.rgb.reserve(static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height) *
                    Image::kChannels);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      const unsigned long pixel = XGetPixel(shot, x, y);
      image.rgb.push_back(channel(pixel, shot->red_mask));
      image.rgb.push_back(channel(pixel, shot->green_mask));
      image.rgb.push_back(channel(pixel, shot->blue_mask));
    }
  }
  XDestroyImage(shot);
  return image;
}

}  // namespace kvn::test
