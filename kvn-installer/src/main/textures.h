// The window's images: PNGs compiled into the program, decoded to RGBA with premultiplied
// alpha and made into OpenGL textures sampled nearest-neighbour, so that they appear pixel
// for pixel at their own size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kvn::installer {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// RGBA with the colour multiplied by alpha; an image that does not decode is 1 x 1 black.
DecodedImage decode_image(std::string_view png);

// Straight RGBA, as window icons take it; nothing when it does not decode.
std::optional<DecodedImage> decode_icon(std::string_view png);

// Averages `factor` x `factor` blocks; the icon's smaller sizes. `factor` divides both sides.
DecodedImage shrink(const DecodedImage& image, int factor);

struct Texture {
  unsigned id = 0;
  int width = 1;
  int height = 1;
};

struct ButtonTextures {
  Texture normal;
  Texture press;
};

enum class ButtonArt : std::uint8_t { Install, Start, Search, Cancel, Ok };

struct WindowTextures {
  std::array<Texture, 3> backgrounds;     // bg_1, bg_2, bg_3
  std::array<ButtonTextures, 5> buttons;  // by ButtonArt
  Texture bar;
  Texture banner;
  std::array<Texture, 10> slides;  // img_01 ... img_10

  const ButtonTextures& button(ButtonArt art) const {
    return buttons[static_cast<std::size_t>(art)];
  }
};

// Needs the window's OpenGL context to be current.
Texture make_texture(const DecodedImage& image);
WindowTextures load_window_textures();

// The embedded icon image.
std::string_view icon_png();

}  // namespace kvn::installer
