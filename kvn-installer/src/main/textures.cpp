/*
 * Turns embedded PNGs into pixels and OpenGL textures. Window art passes through decode_image,
 * which premultiplies the colours, and then make_texture; the icon keeps straight alpha and can be
 * averaged down to smaller sizes. Both kinds share one decoder, which reports failure as an empty
 * result, and only the window art replaces that with a placeholder. Decoding and shrinking work in
 * memory, while making textures needs a current context.
 */
#include "main/textures.h"

#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <memory>

namespace kvn::embedded {
std::string_view bg_1();
std::string_view bg_2();
std::string_view bg_3();
std::string_view install_normal();
std::string_view install_press();
std::string_view start_normal();
std::string_view start_press();
std::string_view search_normal();
std::string_view search_press();
std::string_view cancel_normal();
std::string_view cancel_press();
std::string_view ok_normal();
std::string_view ok_press();
std::string_view install_bar();
std::string_view install_complete();
std::string_view img_01();
std::string_view img_02();
std::string_view img_03();
std::string_view img_04();
std::string_view img_05();
std::string_view img_06();
std::string_view img_07();
std::string_view img_08();
std::string_view img_09();
std::string_view img_10();
std::string_view icon();
}  // namespace kvn::embedded

namespace kvn::installer {
namespace {

#ifndef GL_CLAMP_TO_EDGE
constexpr GLint GL_CLAMP_TO_EDGE = 0x812F;  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif

std::optional<DecodedImage> decode_rgba(std::string_view png) {
  // The decoder takes its length as an int, so a larger size would not survive the cast below.
  if (png.empty() || png.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  // The smart pointer releases the decoder's buffer on each way out, even if copying it throws.
  // The final argument 4 asks for RGBA whatever channels the PNG has.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                            static_cast<int>(png.size()), &width, &height, &channels, 4),
      stbi_image_free);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  // Widened before multiplying, so that the product is not computed in int.
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  return DecodedImage{width, height, std::vector<std::uint8_t>(pixels.get(), pixels.get() + bytes)};
}

}  // namespace

DecodedImage decode_image(std::string_view png) {
  std::optional<DecodedImage> image = decode_rgba(png);
  // One opaque pixel still makes a valid texture, so a bad image does not stop the window from
  // loading.
  if (!image) return DecodedImage{1, 1, {0, 0, 0, 255}};
  for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
    const unsigned alpha = image->rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127) / 255
      // = 100. Alpha 255 leaves the colour unchanged and alpha 0 makes it 0.
      image->rgba[i + c] = static_cast<std::uint8_t>((image->rgba[i + c] * alpha + 127) / 255);
    }
  }
  return *image;
}

std::optional<DecodedImage> decode_icon(std::string_view png) {
  return decode_rgba(png);
}

DecodedImage shrink(const DecodedImage& image, int factor) {
  DecodedImage out{image.width / factor, image.height / factor, {}};
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const unsigned area = static_cast<unsigned>(factor * factor);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        unsigned sum = 0;
        for (int dy = 0; dy < factor; ++dy) {
          for (int dx = 0; dx < factor; ++dx) {
            // Offset of one source pixel: row y * factor + dy, column x * factor + dx, four bytes
            // each. With factor 2, output pixel (1, 0) reads columns 2 and 3 of rows 0 and 1.
            const std::size_t at =
                (static_cast<std::size_t>(y * factor + dy) * image.width + x * factor + dx) * 4;
            sum += image.rgba[at + c];
          }
        }
        // Half the area is added so that the division rounds: 10, 10, 11 and 11 sum to 42, and (42
        // + 2) / 4 gives 11 where plain division would give 10.
        out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4 + c] =
            static_cast<std::uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return out;
}

Texture make_texture(const DecodedImage& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // OpenGL's default minifying filter expects mipmaps; none are uploaded, so the texture would be
  // incomplete without this.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The rows are tightly packed. This setting belongs to the context and stays in force after the
  // call.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // OpenGL copies the pixels during the call, so the image may be destroyed afterwards.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.rgba.data());
  return Texture{id, image.width, image.height};
}

WindowTextures load_window_textures() {
  const auto load = [](std::string_view png) { return make_texture(decode_image(png)); };
  namespace e = kvn::embedded;
  WindowTextures t;
  t.backgrounds = {load(e::bg_1()), load(e::bg_2()), load(e::bg_3())};
  // The order must follow ButtonArt, because button() uses the enum's value as the index.
  t.buttons = {ButtonTextures{load(e::install_normal()), load(e::install_press())},
               ButtonTextures{load(e::start_normal()), load(e::start_press())},
               ButtonTextures{load(e::search_normal()), load(e::search_press())},
               ButtonTextures{load(e::cancel_normal()), load(e::cancel_press())},
               ButtonTextures{load(e::ok_normal()), load(e::ok_press())}};
  t.bar = load(e::install_bar());
  t.banner = load(e::install_complete());
  t.slides = {load(e::img_01()), load(e::img_02()), load(e::img_03()), load(e::img_04()),
              load(e::img_05()), load(e::img_06()), load(e::img_07()), load(e::img_08()),
              load(e::img_09()), load(e::img_10())};
  return t;
}

std::string_view icon_png() {
  return kvn::embedded::icon();
}

}  // namespace kvn::installer
