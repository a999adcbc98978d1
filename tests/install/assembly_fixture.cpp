/*
 * Stands in for a release server: packs are held in memory, and range requests are logged and
 * answered from there. make_release cuts file bodies into chunks, lays them in one pack, registers
 * that pack and returns the manifest describing it. The fixture's context reads from its own
 * FakePacks, so a manifest given to install must have been made with that same object, or its
 * ranges are not found.
 */
#include "assembly_fixture.h"

#include <zstd.h>

#include <algorithm>
#include <filesystem>

#include "install/layout.h"
#include "install/stored_manifest.h"
#include "test_codes.h"
#include "test_release.h"

namespace kvn::test {

Sha256Digest FakePacks::add_pack(Bytes bytes) {
  Sha256Digest digest = sha256(bytes);
  packs_[to_hex(digest)] = std::move(bytes);
  return digest;
}

Result<Bytes> FakePacks::fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                                     std::uint64_t length) {
  RangeRequest request{++calls_, pack, offset, length};
  {
    // The lock covers the log entry alone, so an intercept that blocks does not hold up other
    // download threads.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  if (intercept) {
    // An empty answer from the hook falls through to the stored packs. An answer holding an error
    // is returned as it is and counts no bytes.
    if (auto answer = intercept(request)) {
      if (*answer) bytes_served_ += (*answer)->size();
      return std::move(*answer);
    }
  }
  auto it = packs_.find(to_hex(pack));
  // A range may end exactly at the pack's end: of 10 bytes, offset 6 with length 4 is served and
  // length 5 is not.
  if (it == packs_.end() || offset + length > it->second.size()) {
    return fail(ReleaseError::not_found(test::kNotServed));
  }
  bytes_served_ += length;
  auto from = it->second.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
}

// Goes through fetch_range, so the log and the hook see streamed requests too. The sink is
// restarted even when the fetch then fails.
Result<std::uint64_t> FakePacks::stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                              std::uint64_t length, RangeSink& sink) {
  sink.restart();
  auto bytes = fetch_range(pack, offset, length);
  if (!bytes) return fail(std::move(bytes.error()));
  // With stream_piece 4, 10 bytes arrive as 4, 4 and 2. The piece size must be above 0, or the
  // loop would not advance.
  for (ByteView rest(*bytes); !rest.empty();) {
    ByteView piece = rest.first(std::min(stream_piece, rest.size()));
    if (!sink.take(piece)) return fail(ReleaseError::cancelled());
    rest = rest.subspan(piece.size());
  }
  return bytes->size();
}

Result<PointerTarget> FakePacks::fetch_pointer(std::string_view, std::string_view,
                                               std::chrono::milliseconds) {
  return fail(ReleaseError::not_found(test::kNotServed));
}

Result<ManifestDocuments> FakePacks::fetch_manifest(std::string_view, std::uint32_t) {
  return fail(ReleaseError::not_found(test::kNotServed));
}

std::vector<RangeRequest> FakePacks::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Request numbers start again from 1; the packs and the hook stay.
void FakePacks::reset_counts() {
  std::lock_guard lock(mu_);
  requests_.clear();
  calls_ = 0;
  bytes_served_ = 0;
}

Manifest make_release(FakePacks& packs, std::vector<SourceFile> files, const ReleaseShape& shape) {
  std::ranges::sort(files, {}, &SourceFile::path);
  Manifest m = sample_manifest();
  m.package = shape.package;
  m.version = shape.version;
  m.release_id = shape.package + "-" + std::to_string(shape.version);
  // After the sort this is the file with the lowest path, whatever order the caller gave. The list
  // must not be empty.
  m.launch_exe = *check_release_path(files.front().path);
  m.packs.clear();
  m.chunks.clear();
  m.files.clear();

  Bytes pack;
  // Equal chunk texts share one entry, within a file and across files, so the pack stores them
  // once.
  std::map<std::string, std::uint32_t> chunk_of;  // chunk text -> index
  for (const SourceFile& source : files) {
    FileEntry entry;
    entry.path = *check_release_path(source.path);
    entry.size = source.body.size();
    entry.sha256 = sha256(source.body);
    entry.prefix_hex = source.prefix_hex;
    entry.prefix = from_hex(source.prefix_hex).value_or(Bytes{});
    entry.is_mutable = source.is_mutable;
    // A body of 10 bytes with chunk size 4 gives chunks of 4, 4 and 2; an empty body gives none.
    for (std::size_t at = 0; at < source.body.size(); at += shape.chunk_size) {
      const std::string text = source.body.substr(at, shape.chunk_size);
      auto [known, added] = chunk_of.try_emplace(text, static_cast<std::uint32_t>(m.chunks.size()));
      if (added) {
        // The gap goes in before the chunk's offset is read from the pack's size, so the offset
        // points past it. The first chunk has no gap before it.
        if (!m.chunks.empty()) pack.resize(pack.size() + shape.gap, 0);
        Bytes stored(ZSTD_compressBound(text.size()));
        std::size_t z = ZSTD_compress(stored.data(), stored.size(), text.data(), text.size(), 3);
        ChunkRef chunk{sha256(text), static_cast<std::uint32_t>(text.size()), 0, pack.size(), 0,
                       Codec::Raw};
        // Zstd is kept only when it makes the chunk smaller; otherwise the text is stored raw.
        if (shape.compress && !ZSTD_isError(z) && z < text.size()) {
          stored.resize(z);
          chunk.codec = Codec::Zstd;
        } else {
          stored = to_bytes(text);
        }
        chunk.stored = static_cast<std::uint32_t>(stored.size());
        pack.insert(pack.end(), stored.begin(), stored.end());
        m.chunks.push_back(chunk);
      }
      entry.chunks.push_back(known->second);
    }
    m.files.push_back(std::move(entry));
  }
  // A release of nothing but empty files still gets a pack of one byte.
  if (pack.empty()) pack.push_back(0);
  // Read before the pack is moved into add_pack on the next line.
  const std::uint64_t pack_size = pack.size();
  m.packs.push_back({packs.add_pack(std::move(pack)), pack_size});
  // Everything the engine reads later (stored manifests, seeds) goes through the reader.
  if (auto parsed = parse_manifest(as_bytes(manifest_text(m))); !parsed) {
    ADD_FAILURE() << "test release is invalid: " << parsed.error().display();
  }
  return m;
}

// The manifest's size, digest and chunks cover the body alone; the prefix is put in front here. A
// prefix that is not valid hex counts as none.
std::string installed_bytes(const SourceFile& file) {
  Bytes prefix = from_hex(file.prefix_hex).value_or(Bytes{});
  return std::string(as_text(prefix)) + file.body;
}

std::string filler(std::size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  // Adding 1 keeps seed 0 from giving a zero state, which these shifts would never leave. The same
  // seed repeats the same text.
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Letters only, so zstd shrinks it somewhat but never to nothing.
    out.push_back(static_cast<char>('a' + (x % 16)));
  }
  return out;
}

AssemblyTest::AssemblyTest() {
  t.ctx.source = &packs;
  t.ctx.download_threads = 4;
}

Status AssemblyTest::install(const Manifest& manifest) {
  BuildPlan p = plan(t.ctx, manifest);
  return build(t.ctx, manifest, p);
}

// Builds the objects, lays out the version folder, then stores the manifest beside it; a failed
// step ends the sequence.
void AssemblyTest::install_current(const Manifest& manifest) {
  ASSERT_TRUE(install(manifest));
  auto placed =
      materialize(t.ctx, manifest, package_dir(root.path(), manifest.package, manifest.version));
  ASSERT_TRUE(placed) << placed.error().display();
  ASSERT_TRUE(write_stored_manifest(t.ctx, manifest.package, manifest.version,
                                    as_bytes(manifest_text(manifest)), as_bytes("{}")));
}

std::vector<std::string> AssemblyTest::files_in(const std::string& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_directory()) {
      names.push_back(e.path().lexically_relative(dir).generic_string());
    }
  }
  // Directory iteration has no set order, so sorting makes the lists comparable.
  std::ranges::sort(names);
  return names;
}

}  // namespace kvn::test
