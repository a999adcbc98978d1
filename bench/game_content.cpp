#include "game_content.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace kst::bench {
namespace {

// Script lines built from a small vocabulary with names and numbers that vary: zstd shrinks
// such text to about a quarter.
void text(kvn::Bytes& out, std::size_t size, std::mt19937_64& rng) {
  static constexpr const char* kCalls[] = {"spawn",   "set_state", "play_sound", "add_item",
                                           "move_to", "on_event",  "set_light",  "give_quest"};
  static constexpr const char* kArgs[] = {"\"guard\"",     "\"merchant\"",    "\"torch\"",
                                          "true",          "false",           "nil",
                                          "\"door_open\"", "\"ambient_wind\""};
  char line[192];
  while (out.size() < size) {
    const int n = std::snprintf(
        line, sizeof line, "%*slocal %s_%u = %s(%s, %.1f, %.1f, zone_%02u)\n",
        static_cast<int>(rng() % 4) * 2, "", kCalls[rng() % 8], static_cast<unsigned>(rng() % 4096),
        kCalls[rng() % 8], kArgs[rng() % 8], static_cast<double>(rng() % 20000) / 10.0,
        static_cast<double>(rng() % 5000) / 10.0, static_cast<unsigned>(rng() % 64));
    out.insert(out.end(), line, line + n);
  }
}

// Vertex records whose positions, normals and texture coordinates drift slowly, as in a mesh.
void geometry(kvn::Bytes& out, std::size_t size, std::mt19937_64& rng) {
  std::normal_distribution<float> step(0.0f, 0.01f);
  float v[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  while (out.size() < size) {
    for (float& x : v) x += step(rng);
    const std::uint32_t bone = static_cast<std::uint32_t>(rng() % 48);
    std::uint8_t record[sizeof v + sizeof bone];
    std::memcpy(record, v, sizeof v);
    std::memcpy(record + sizeof v, &bone, sizeof bone);
    out.insert(out.end(), record, record + sizeof record);
  }
}

// Compressed audio and block-compressed textures: mostly noise to zstd, with now and then a
// repeated block where a texture is flat.
void media(kvn::Bytes& out, std::size_t size, std::mt19937_64& rng) {
  std::uint8_t block[16];
  while (out.size() < size) {
    if (rng() % 10 != 0) {
      for (std::size_t i = 0; i < sizeof block; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(block + i, &r, 8);
      }
    }
    out.insert(out.end(), block, block + sizeof block);
  }
}

}  // namespace

kvn::Bytes make_game_content(ContentKind kind, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  kvn::Bytes out;
  out.reserve(size + 256);
  switch (kind) {
    case ContentKind::Text:
      text(out, size, rng);
      break;
    case ContentKind::Geometry:
      geometry(out, size, rng);
      break;
    case ContentKind::Media:
      media(out, size, rng);
      break;
  }
  out.resize(size);
  return out;
}

}  // namespace kst::bench
