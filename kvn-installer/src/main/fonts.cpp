/*
 * Builds the label fonts in an ImGui atlas, one font per size, from a system font file with an
 * embedded font behind it. The file is read on the first load only, and its bytes stay in the
 * object because the atlas points into them. Lookups by size work only after a load.
 */
#include "main/fonts.h"

#include <imgui.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kvn::embedded {
std::string_view label_font_fallback();
}  // namespace kvn::embedded

namespace kvn::installer {
namespace {

// Basic Latin and Latin-1, Latin Extended-A (ğ, ı, İ, ş) and the ellipsis.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2026, 0x2026, 0};

ImFontConfig font_config(bool merge) {
  ImFontConfig config;
  // The atlas would otherwise free bytes that belong to system_font_ or to the program itself.
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  config.MergeMode = merge;
  return config;
}

}  // namespace

std::filesystem::path system_label_font_path() {
#ifdef _WIN32
  const wchar_t* windir = _wgetenv(L"WINDIR");
  std::filesystem::path base = windir != nullptr ? windir : L"C:\\Windows";
#else
  const char* windir = std::getenv("WINDIR");
  std::filesystem::path base = windir != nullptr ? windir : "C:\\Windows";
#endif
  return base / "Fonts" / "arialbd.ttf";
}

std::optional<std::string> read_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

void LabelFonts::load(ImFontAtlas& atlas, float scale) {
  // The flag also remembers a failed read, so a reload for a new scale does not try the file
  // again.
  if (!system_font_read_attempted_) {
    system_font_ = read_font_file(system_label_font_path());
    system_font_read_attempted_ = true;
  }
  // These pointers belong to the atlas's earlier contents and must not outlive them.
  fonts_.clear();
  const std::string_view fallback = kvn::embedded::label_font_fallback();
  // Steps of 0.5 are exact in binary floating point, so the loop reaches 13.0 and the sizes work
  // as exact map keys.
  for (float size = 8.0f; size <= 13.0f; size += 0.5f) {
    // The first font added owns the glyphs it has; merged fonts only fill the gaps.
    ImFont* font = nullptr;
    if (system_font_) {
      ImFontConfig config = font_config(false);
      font =
          atlas.AddFontFromMemoryTTF(system_font_->data(), static_cast<int>(system_font_->size()),
                                     size * scale, &config, kGlyphRanges);
    }
    // Merging needs a font already added at this size; without the system font the fallback stands
    // alone.
    ImFontConfig config = font_config(font != nullptr);
    ImFont* merged = atlas.AddFontFromMemoryTTF(const_cast<char*>(fallback.data()),
                                                static_cast<int>(fallback.size()), size * scale,
                                                &config, kGlyphRanges);
    fonts_[size] = font != nullptr ? font : merged;
  }
}

ImFont* LabelFonts::at(float size) const {
  // Finds the first size above the request, then steps back: 10.3 finds 10.5 and returns 10. Below
  // 8 there is nothing to step back to, so 8 is returned.
  auto it = fonts_.upper_bound(size);
  if (it == fonts_.begin()) return it->second;
  return std::prev(it)->second;
}

}  // namespace kvn::installer
