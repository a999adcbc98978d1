/*
 * Makes test input from fixed seeds, so the same call gives the same bytes on every run, and moves
 * whole files to and from disk. The generated bytes feed both folder builders. The second of them
 * edits in place the folder that the first one wrote, so it has to run after it.
 */
#include "sample_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace kst::test {

kvn::Bytes sample_bytes(std::uint64_t seed, std::size_t size, bool compressible) {
  std::mt19937_64 rng(seed);
  kvn::Bytes out(size);
  if (!compressible) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t v = rng();
      // Taking the low byte first by shifting keeps the result independent of the machine's byte
      // order.
      for (int k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // Up to seven bytes can remain, and each takes a fresh draw. The exe's size, 2 MiB + 12345,
    // leaves one.
    for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(rng());
    return out;
  }
  static constexpr std::string_view kWords[] = {
      "kestrune ", "dragon ", "sword ", "shield ", "quest ", "tavern ", "potion ", "castle\n",
      "river ",    "forest ", "mage ",  "arrow ",  "gold ",  "night ",  "storm ",  "ember\n"};
  std::size_t i = 0;
  while (i < size) {
    // The modulus must equal the number of entries in kWords.
    std::string_view w = kWords[rng() % 16];
    for (char c : w) {
      // The last word is cut so that the result has exactly `size` bytes.
      if (i == size) break;
      out[i++] = static_cast<std::uint8_t>(c);
    }
  }
  return out;
}

void write_file(const fs::path& path, kvn::ByteView data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed assertion leaves only this function; the caller runs on.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty, just like one of zero length.
kvn::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return kvn::Bytes(text.begin(), text.end());
}

void make_game_folder(const fs::path& root) {
  write_file(root / "bin/Kestrune.exe", sample_bytes(1, 2 * 1024 * 1024 + 12345, false));
  kvn::Bytes pak = sample_bytes(2, 3 * 1024 * 1024, true);
  kvn::Bytes noise = sample_bytes(3, 3 * 1024 * 1024, false);
  pak.insert(pak.end(), noise.begin(), noise.end());
  write_file(root / "data/world.pak", pak);
  write_file(root / "data/text/en.txt", sample_bytes(4, 200000, true));
  write_file(root / "data/text/tr.txt", sample_bytes(5, 180000, true));
  write_file(root / "data/empty.txt", {});
  write_file(root / "settings.cfg", kvn::as_bytes("volume=7\n"));
}

void change_game_folder(const fs::path& root) {
  // About 10%: a new middle for the big data file, a new text, one file gone.
  kvn::Bytes pak = read_file(root / "data/world.pak");
  kvn::Bytes patch = sample_bytes(9, 700000, false);
  // The patch covers 4 MiB to 4 MiB + 700000, inside the 6 MiB file and within its incompressible
  // half, so the length stays the same.
  std::copy(patch.begin(), patch.end(), pak.begin() + 4 * 1024 * 1024);
  write_file(root / "data/world.pak", pak);
  write_file(root / "data/text/de.txt", sample_bytes(6, 150000, true));
  fs::remove(root / "data/text/tr.txt");
}

std::vector<std::pair<std::string, kvn::Bytes>> tree_contents(const fs::path& root) {
  std::vector<std::pair<std::string, kvn::Bytes>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out.emplace_back(e.path().lexically_relative(root).generic_string(), read_file(e.path()));
    }
  }
  // Directory iteration has no fixed order, so sorting is what makes two trees comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kst::test
