// Test data for the release tool's tests: deterministic sample bytes and game
// folders, and whole-file reads and writes. Portable (the Windows build runs these tests too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "temp_dir.h"

namespace kst::test {

namespace fs = std::filesystem;

using kvn::test::TempDir;

// Deterministic bytes: `size` bytes from seed; `compressible` makes them text-like.
kvn::Bytes sample_bytes(std::uint64_t seed, std::size_t size, bool compressible);
void write_file(const fs::path& path, kvn::ByteView data);
kvn::Bytes read_file(const fs::path& path);

// A small game folder (about 8.5 MiB): an exe, a large data file, text, an empty file, a config.
void make_game_folder(const fs::path& root);
// The same folder with about 10% of its bytes changed, one file added and one removed.
void change_game_folder(const fs::path& root);

// Every regular file below `root` with its bytes, keyed by relative path.
std::vector<std::pair<std::string, kvn::Bytes>> tree_contents(const fs::path& root);

}  // namespace kst::test
