// The window's images and font as the program prepares them before any drawing: neither needs a
// window or an OpenGL context, so the fallbacks are seen here directly.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "build_paths.h"
#include "main/fonts.h"
#include "main/textures.h"
#include "temp_dir.h"

namespace kvn::installer {
namespace {

namespace stdfs = std::filesystem;

// A 2 x 1 PNG: opaque red, then white at alpha 128.
std::string two_pixel_png(const test::TempDir& dir) {
  const std::string path = dir / "two.png";
  // PNG32 keeps four 8-bit channels in the file, and alpha 0.50196 is stored as 128, since 0.50196
  // x 255 rounds to 128.
  const std::string command =
      "convert -size 1x1 xc:'rgba(255,0,0,1)' -size 1x1 xc:'rgba(255,255,255,0.50196)' "
      "+append PNG32:" +
      path;
  EXPECT_EQ(std::system(command.c_str()), 0);
  return test::read_text(path);
}

TEST(WindowTextures, DecodesToPremultipliedRgbaOfTheImagesSize) {
  test::TempDir dir;
  const DecodedImage image = decode_image(two_pixel_png(dir));
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 1);
  // Premultiplying scales each colour by its alpha: white becomes 255 x 128 / 255 = 128, while
  // opaque red stays as it was. Straight alpha would give 255, 255, 255, 128 for the second pixel.
  EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 128, 128, 128, 128}));

  const DecodedImage background = decode_image(
      test::read_text(std::string(test::source_dir()) + "/kvn-installer/assets/bg_1.png"));
  EXPECT_EQ(background.width, 500);
  EXPECT_EQ(background.height, 450);
  EXPECT_EQ(background.rgba.size(), 500u * 450u * 4u);
}

TEST(WindowTextures, AnImageThatDoesNotDecodeIsOneBlackPixel) {
  test::TempDir dir;
  const std::string good = two_pixel_png(dir);
  const DecodedImage black{1, 1, {0, 0, 0, 255}};
  // Three ways to fail: no bytes at all, bytes without a PNG signature, and a real PNG cut in
  // half, whose start still looks valid.
  for (const std::string& broken :
       {std::string(), std::string("not a picture"), good.substr(0, good.size() / 2)}) {
    const DecodedImage image = decode_image(broken);
    EXPECT_EQ(std::tie(image.width, image.height, image.rgba),
              std::tie(black.width, black.height, black.rgba))
        << broken.size() << " bytes";
    EXPECT_FALSE(decode_icon(broken).has_value());
  }
}

// WINDIR belongs to the whole process, so each test's changes are undone afterwards, including the
// case where it was not set at all.
class LabelFont : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* windir = std::getenv("WINDIR")) saved_ = windir;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("WINDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("WINDIR");
    }
  }
  // Loads the label fonts with WINDIR as given (nothing: unset) into a fresh atlas.
  bool loads_system_font(const std::optional<std::string>& windir) {
    if (windir) {
      ::setenv("WINDIR", windir->c_str(), 1);
    } else {
      ::unsetenv("WINDIR");
    }
    // The atlas owns the fonts that at() is checked for here, so their pointers must not outlive
    // this call.
    ImFontAtlas atlas;
    LabelFonts fonts;
    fonts.load(atlas);
    EXPECT_TRUE(atlas.Build());
    // Whichever font leads, every size writes Turkish and the ellipsis.
    for (float size : {8.0f, 10.0f, 13.0f}) {
      ImFont* font = fonts.at(size);
      EXPECT_NE(font, nullptr);
      // EXPECT_NE lets the test go on, so a null font has to be skipped before the glyph lookups.
      if (font == nullptr) continue;
      for (ImWchar c : {u'ğ', u'ı', u'İ', u'ş', u'…', u'K'}) {
        // FindGlyph would return the fallback glyph for a missing letter and hide the gap; this
        // variant returns null.
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
      }
    }
    return fonts.system_font_read();
  }

  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(LabelFont, FallsBackToTheEmbeddedFontWithoutTheSystemsFile) {
  stdfs::create_directories(dir_ / "Windows/Fonts");
  EXPECT_FALSE(loads_system_font(std::nullopt));
  // Here the fonts folder exists without the file; in the next case the folder is missing too.
  EXPECT_FALSE(loads_system_font(dir_ / "Windows"));
  EXPECT_FALSE(loads_system_font(dir_ / "nowhere"));
  // An empty file is no font.
  std::ofstream(dir_ / "Windows/Fonts/arialbd.ttf").close();
  EXPECT_FALSE(loads_system_font(dir_ / "Windows"));
}

TEST_F(LabelFont, TakesTheSystemsFontWhenItCanBeRead) {
  stdfs::create_directories(dir_ / "Windows/Fonts");
  // Any readable font will do under the name looked for; its content need not match.
  stdfs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                   dir_ / "Windows/Fonts/arialbd.ttf");
  EXPECT_TRUE(loads_system_font(dir_ / "Windows"));
  // This relies on WINDIR still being set by the call above, as only TearDown restores it.
  EXPECT_EQ(system_label_font_path(), stdfs::path(dir_ / "Windows") / "Fonts" / "arialbd.ttf");
}

}  // namespace
}  // namespace kvn::installer
