/*
 * Reads and writes PNG files through stb and compares, resizes and searches the pictures in
 * memory. Every picture is one packed buffer of rows without padding, and the code finds its
 * pixels through the same offset arithmetic. Regions are checked with holds before the comparing
 * and resampling loops index the buffer directly.
 */
#include "screen_image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kvn::test {
namespace {

constexpr int kChannels = Image::kChannels;
// ImageMagick's -sample takes the source pixel under a point just before each pixel's centre, so
// where the centre falls on a border between two source pixels (every third pixel at 1.5) it
// takes the one before.
constexpr double kSampleOffset = 0.5 - 1e-12;

// Where the pixel (x, y) of a picture `width` pixels wide begins.
std::size_t offset(int width, int x, int y) {
  // Widened before multiplying, so the product is not computed in int.
  return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
          static_cast<std::size_t>(x)) *
         kChannels;
}
std::size_t offset(const Image& image, int x, int y) {
  return offset(image.width, x, y);
}

}  // namespace

// Right and bottom edges are exclusive, so a box may end exactly at the picture's border; one of
// zero size passes too.
bool Image::holds(const Box& box) const {
  return box.left >= 0 && box.top >= 0 && box.width >= 0 && box.height >= 0 &&
         box.left + box.width <= width && box.top + box.height <= height;
}

// Does no range check: the caller keeps x and y inside the picture.
Rgb Image::at(int x, int y) const {
  const std::uint8_t* p = rgb.data() + offset(*this, x, y);
  return {p[0], p[1], p[2]};
}

Image read_png(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load(path.c_str(), &width, &height, &channels, kChannels), &stbi_image_free);
  if (!pixels) return {};
  Image image{width, height, {}};
  // The offset of the row just past the last is the size of the whole buffer.
  image.rgb.assign(pixels.get(), pixels.get() + offset(image, 0, height));
  return image;
}

bool write_png(const Image& image, const std::string& path) {
  if (image.empty()) return false;
  return stbi_write_png(path.c_str(), image.width, image.height, kChannels, image.rgb.data(),
                        image.width * kChannels) != 0;
}

long count_differing(const Image& a, const Box& in_a, const Image& b, int b_left, int b_top,
                     int tolerance) {
  const Box in_b{b_left, b_top, in_a.width, in_a.height};
  if (!a.holds(in_a) || !b.holds(in_b)) return -1;
  long differing = 0;
  for (int y = 0; y < in_a.height; ++y) {
    const std::uint8_t* p = a.rgb.data() + offset(a, in_a.left, in_a.top + y);
    const std::uint8_t* q = b.rgb.data() + offset(b, b_left, b_top + y);
    for (int x = 0; x < in_a.width; ++x, p += kChannels, q += kChannels) {
      for (int c = 0; c < kChannels; ++c) {
        // The bytes promote to int, so the difference can be negative. With tolerance 10, 100
        // against 110 matches and 100 against 111 differs.
        if (std::abs(p[c] - q[c]) > tolerance) {
          ++differing;
          // One channel is enough; going on could count the pixel up to three times.
          break;
        }
      }
    }
  }
  return differing;
}

Image sample(const Image& image, const Box& box, int width, int height) {
  if (!image.holds(box) || width <= 0 || height <= 0) return {};
  Image out{width, height, std::vector<std::uint8_t>(offset(width, 0, height))};
  for (int y = 0; y < height; ++y) {
    // Two rows made into three take source rows 0, 0, 1: the middle centre falls on 1.0, and the
    // offset pulls it just below.
    const int from_y = box.top + static_cast<int>((y + kSampleOffset) * box.height / height);
    for (int x = 0; x < width; ++x) {
      const int from_x = box.left + static_cast<int>((x + kSampleOffset) * box.width / width);
      std::copy_n(image.rgb.data() + offset(image, from_x, from_y), kChannels,
                  out.rgb.data() + offset(out, x, y));
    }
  }
  return out;
}

std::optional<Box> box_of_colour(const Image& image, Rgb colour) {
  // Start values beyond either end, so the first match sets all four; right stays -1 when nothing
  // matches.
  int left = image.width, top = image.height, right = -1, bottom = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) != colour) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  // Both ends are inclusive: matches in columns 4 to 6 give width 3.
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace kvn::test
