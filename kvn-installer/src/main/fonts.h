// The "label" font family the window writes with: the system's Arial Bold when
// WINDIR\Fonts\arialbd.ttf can be read, in front of DejaVu Sans Bold compiled into the program,
// which covers every Turkish letter and the ellipsis. Each size the window uses is baked on its
// own, and at the pixels of the window's display scale, so that text stays crisp instead of being
// a scaled bitmap.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct ImFont;
struct ImFontAtlas;

namespace kvn::installer {

// Where the system font would be: WINDIR (or C:\Windows when it is unset) joined with Fonts
// and arialbd.ttf.
std::filesystem::path system_label_font_path();

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_font_file(const std::filesystem::path& path);

class LabelFonts {
 public:
  // Adds every size to `atlas`, each baked at `scale` times its size in points; call before the
  // atlas is built. Loading again after the atlas was cleared bakes them for a new scale.
  void load(ImFontAtlas& atlas, float scale = 1.0f);
  // The font baked for `size` points (13, 10, and 8 to 12.5 in halves); the nearest smaller one
  // otherwise. Draw it at `size` times the scale it was loaded for.
  ImFont* at(float size) const;
  bool system_font_read() const { return system_font_.has_value(); }

 private:
  std::optional<std::string> system_font_;
  bool system_font_read_attempted_ = false;
  std::map<float, ImFont*> fonts_;
};

}  // namespace kvn::installer
