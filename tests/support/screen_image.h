// Pictures of a test's screen and of the images a window draws, read and compared in the test's
// own process. A real-window test looks at the window many times a second while it waits for a
// screen; a program started for every look (a screenshot tool, a cropper, a comparer) takes
// longer than the window takes to draw, and on a busy machine far longer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvn::test {

// Red, green and blue, 8 bits each.
using Rgb = std::array<std::uint8_t, 3>;

// A rectangle of a picture: its top-left corner and its size, in pixels.
struct Box {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

// An RGB picture, rows top to bottom, three bytes a pixel.
struct Image {
  static constexpr int kChannels = 3;

  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  bool empty() const { return width <= 0 || height <= 0; }
  // Whether `box` lies inside the picture.
  bool holds(const Box& box) const;
  Rgb at(int x, int y) const;
};

// A PNG file's picture without its alpha; empty when the file cannot be read as one.
Image read_png(const std::string& path);
// False when the file cannot be written.
bool write_png(const Image& image, const std::string& path);

// Pixels of the region `in_a` of `a` that differ from the region of the same size at (b_left,
// b_top) of `b`: a pixel differs when one of its channels differs by more than `tolerance`
// (0: by anything). -1 when a region does not lie inside its picture.
long count_differing(const Image& a, const Box& in_a, const Image& b, int b_left, int b_top,
                     int tolerance = 0);

// The region `box` of `image` resized to width x height by nearest neighbour: each pixel is the
// source pixel under its centre (the one before where the centre falls on a border), as
// ImageMagick's -sample picks it. Empty when the region does not lie inside the picture.
Image sample(const Image& image, const Box& box, int width, int height);

// The smallest box holding every pixel of exactly `colour`; nothing when no pixel has it.
std::optional<Box> box_of_colour(const Image& image, Rgb colour);

}  // namespace kvn::test
