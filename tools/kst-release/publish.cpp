#include "publish.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "explain.h"
#include "fastcdc.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/names.h"
#include "manifest/timestamp.h"
#include "pack_writer.h"
#include "progress.h"
#include "published_tree.h"
#include "signing_key.h"
#include "source_tree.h"
#include "trust.h"
#include "zstd_codec.h"

namespace kst {
namespace {

using kvn::Bytes;
using kvn::ByteView;
using kvn::Sha256Digest;

// A refusal whose last line is words already; `rule` says which rule it broke.
std::unexpected<PublishRefusal> failed(std::string_view rule, std::string text,
                                       Concerned concerned = {}) {
  return std::unexpected(ToolError::failed(std::move(text), why_line(rule, concerned)));
}
std::unexpected<PublishRefusal> failed(std::string_view rule, const ToolError& error,
                                       Concerned concerned = {}) {
  return failed(rule, error.message(), std::move(concerned));
}

// A refusal by a release error: its rule in words, then its display text.
std::unexpected<PublishRefusal> refused(const kvn::ReleaseError& error, Concerned concerned = {}) {
  return std::unexpected(
      ToolError::failed(last_line_of(error), why_line(rule_of(error), concerned)));
}

constexpr std::string_view kRollbackRule =
    "a channel never goes back to an older release: installers refuse to";
// Said of every earlier manifest that cannot be read: chunk reuse depends on them.
constexpr std::string_view kMirrorNote = "OUT must stay a complete mirror of what the server holds";

// The files a refusal of the release's file list is about, for its words: the two names that
// differ only in case, or the file and the folder that share a name.
std::string files_concerned(const kvn::ReleaseError& error, const std::vector<SourceFile>& files) {
  auto fold = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  const std::string& message = error.message();
  if (message.find(kvn::diag::kFileNamesDifferInCase) != std::string::npos) {
    std::map<std::string, std::string> seen;
    for (const SourceFile& f : files) {
      auto [it, added] = seen.emplace(fold(f.path), f.path);
      if (!added) return it->second + " and " + f.path;
    }
  }
  if (message.find(kvn::diag::kFileFolderNameClash) != std::string::npos) {
    std::map<std::string, std::string> folders;
    for (const SourceFile& f : files) {
      for (auto slash = f.path.find('/'); slash != std::string::npos;
           slash = f.path.find('/', slash + 1)) {
        folders.emplace(fold(f.path.substr(0, slash)), f.path.substr(0, slash));
      }
    }
    for (const SourceFile& f : files) {
      if (auto it = folders.find(fold(f.path)); it != folders.end()) {
        return f.path + " and the folder " + it->second;
      }
    }
  }
  return {};
}

// The rule of the tool's writes and reads of OUT and of the folder.
constexpr std::string_view kFilesRule =
    "every file of the folder and of OUT must be readable, "
    "and OUT writable";

// New chunks are compressed in batches of this many (at most 64 MiB of input at a time). The
// batch size is fixed so that nothing in the output depends on the thread count.
constexpr std::size_t kBatchChunks = 16;
// While a release is assembled, chunks stored in packs of earlier releases carry this flag in
// their pack number; the final numbering is made when all packs are known.
constexpr std::uint32_t kEarlierPack = 0x80000000u;

std::expected<std::string, PublishRefusal> default_created() {
  std::int64_t seconds = 0;
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde != nullptr && *sde != '\0') {
    std::string_view text(sde);
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (err != std::errc() || end != text.data() + text.size()) {
      return failed("SOURCE_DATE_EPOCH is a number of seconds since 1970",
                    "SOURCE_DATE_EPOCH is not a number of seconds: " + std::string(text));
    }
  } else {
    using namespace std::chrono;
    seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  }
  return kvn::format_timestamp(seconds);
}

bool is_exe_name(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// The release's metadata with every default filled in.
std::expected<PublishOptions, PublishRefusal> resolve(PublishOptions o,
                                                      const std::vector<SourceFile>& files) {
  std::string v = std::to_string(o.version);
  if (!o.release_id) o.release_id = o.package + "-" + v;
  if (!o.native_build) o.native_build = v;
  if (!o.content_version) o.content_version = v;
  if (!o.created) {
    auto created = default_created();
    if (!created) return std::unexpected(created.error());
    o.created = *created;
  }
  if (!o.not_after) {
    auto start = kvn::parse_timestamp(*o.created);
    if (!start) return refused(start.error(), {{}, {}, {}, {}, "--created " + *o.created});
    o.not_after = kvn::format_timestamp(*start + std::int64_t{o.valid_days} * 86400);
  }
  if (!o.launch_exe) {
    std::vector<std::string> exes;
    for (const SourceFile& f : files) {
      if (is_exe_name(f.path)) exes.push_back(f.path);
    }
    if (exes.size() != 1) {
      return failed("the launch file is the folder's only .exe file unless --launch names it",
                    "--launch PATH is needed: the folder holds " + std::to_string(exes.size()) +
                        " .exe files");
    }
    o.launch_exe = exes.front();
  }
  for (const auto& [path, hex] : o.prefixes) {
    bool found = std::any_of(files.begin(), files.end(),
                             [&](const SourceFile& f) { return f.path == path; });
    if (!found) {
      return failed("--prefix names a file of the folder",
                    "--prefix names no file of the folder: " + path, {path, {}, {}, {}, {}});
    }
  }
  for (const std::string& path : o.mutable_files) {
    bool found = std::any_of(files.begin(), files.end(),
                             [&](const SourceFile& f) { return f.path == path; });
    if (!found) {
      return failed("--mutable names a file of the folder",
                    "--mutable names no file of the folder: " + path, {path, {}, {}, {}, {}});
    }
  }
  return o;
}

// The manifest without its content: every field and file as it will be published, with one
// stand-in chunk for every non-empty file. Reading it with parse_manifest checks names, metadata
// and file names with the library's own rules (and error texts) before any work is done.
std::expected<kvn::Manifest, PublishRefusal> skeleton(const PublishOptions& o,
                                                      const std::vector<SourceFile>& files) {
  kvn::Manifest m;
  m.files.reserve(files.size());
  for (const SourceFile& f : files) {
    auto path = kvn::check_release_path(f.path);
    if (!path) return refused(path.error(), {f.path, {}, {}, {}, {}});
    kvn::FileEntry e;
    e.path = std::move(*path);
    e.size = f.size > 0 ? 1 : 0;
    if (auto it = o.prefixes.find(f.path); it != o.prefixes.end()) e.prefix_hex = it->second;
    e.is_mutable = o.mutable_files.contains(f.path);
    if (e.size > 0) e.chunks = {0};
    m.files.push_back(std::move(e));
  }
  auto launch = kvn::check_release_path(*o.launch_exe);
  if (!launch) return refused(launch.error(), {*o.launch_exe, {}, {}, {}, "the launch file"});
  m.format = std::string(kvn::kManifestFormat);
  m.product = o.product;
  m.package = o.package;
  m.channel = o.channel;
  m.platform = o.platform;
  m.version = o.version;
  m.release_id = *o.release_id;
  m.label = o.label;
  m.created_utc = *o.created;
  m.not_after = *o.not_after;
  m.min_updater_version = o.min_updater_version;
  m.native_build = *o.native_build;
  m.content_version = *o.content_version;
  m.launch_exe = std::move(*launch);
  m.chunking = {std::string(kvn::kChunkingAlgorithm), kvn::kChunkMin, kvn::kChunkAvg,
                kvn::kChunkMax};
  m.packs = {{Sha256Digest{}, 1}};
  m.chunks = {{kvn::sha256(std::string_view("stand-in")), 1, 0, 0, 1, kvn::Codec::Raw}};
  Bytes text = kvn::canonical_bytes(m);
  text.push_back('\n');
  auto read = kvn::parse_manifest(text);
  if (!read) return refused(read.error(), {files_concerned(read.error(), files), {}, {}, {}, {}});
  return m;
}

// Chunks that earlier releases of the package already put on the server.
struct PublishedChunks {
  std::vector<kvn::PackRef> packs;
  std::vector<signed char> pack_state;  // 0 not looked at, 1 present, -1 missing
  std::unordered_map<Sha256Digest, std::uint32_t, kvn::DigestHash> pack_index;
  std::unordered_map<Sha256Digest, kvn::ChunkRef, kvn::DigestHash> chunks;  // pack: into packs
};

std::expected<PublishedChunks, PublishRefusal> load_published(const fs::path& out,
                                                              std::string_view package) {
  PublishedChunks known;
  auto versions = published_versions(out, package);
  if (!versions) return refused(versions.error());
  for (std::uint32_t v : *versions) {
    fs::path path = manifest_path(out, package, v);
    auto bytes = read_manifest_file(path);
    if (!bytes) {
      return refused(bytes.error(), {path_text(path), {}, {}, {}, std::string(kMirrorNote)});
    }
    auto m = kvn::parse_manifest(*bytes);
    if (!m) return refused(m.error(), {path_text(path), {}, {}, {}, std::string(kMirrorNote)});
    if (m->package != package || m->version != v) {
      return failed(
          "an earlier release's manifest holds that release",
          path_text(path) + ": holds " + m->package + " version " + std::to_string(m->version));
    }
    for (const kvn::ChunkRef& c : m->chunks) {
      if (known.chunks.contains(c.sha256)) continue;
      const kvn::PackRef& p = m->packs[c.pack];
      auto [it, added] =
          known.pack_index.try_emplace(p.sha256, static_cast<std::uint32_t>(known.packs.size()));
      if (added) {
        known.packs.push_back(p);
        known.pack_state.push_back(0);
      }
      if (known.packs[it->second].size != p.size) continue;  // inconsistent history: don't reuse
      kvn::ChunkRef ref = c;
      ref.pack = it->second;
      known.chunks.emplace(c.sha256, ref);
    }
  }
  return known;
}

struct PendingChunk {
  std::uint32_t index = 0;  // into the manifest's chunks
  Bytes data;
  Bytes packed;
};

// A chunk that zstd's fastest level cannot shrink (already compressed data: textures, audio,
// video, archives) is stored raw without trying the slow chosen level; `packed` stays empty.
// The decision depends on the chunk alone, so the output stays deterministic.
void compress_one(PendingChunk& chunk, int level) {
  constexpr int kProbeLevel = 1;
  if (level > kProbeLevel && zstd_compress(chunk.data, kProbeLevel).size() >= chunk.data.size()) {
    chunk.packed.clear();
    return;
  }
  chunk.packed = zstd_compress(chunk.data, level);
}

// Compresses the batch on up to `threads` threads; each chunk is compressed on its own, so the
// result does not depend on the thread count.
void compress_batch(std::vector<PendingChunk>& batch, int level, unsigned threads) {
  std::size_t workers = std::min<std::size_t>(threads, batch.size());
  auto work = [&](std::size_t first) {
    for (std::size_t i = first; i < batch.size(); i += workers) compress_one(batch[i], level);
  };
  if (workers <= 1) {
    workers = 1;
    work(0);
    return;
  }
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work, t);
  work(0);
}

// Removes the staging folder whatever happens.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// A path below OUT as the server names it: relative, with '/'.
std::string below_out(const fs::path& out, const fs::path& path) {
  std::string text = path_text(path.lexically_relative(out));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  fs::path b = fs::weakly_canonical(outer, ec);
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return bi == b.end();
}

}  // namespace

std::expected<PublishSummary, PublishRefusal> publish(const PublishOptions& options) {
  // 1. The folder and the release's metadata.
  if (lies_within(options.out, options.input)) {
    return failed("OUT may not lie inside the folder published",
                  "the output folder " + path_text(options.out) + " lies inside the folder " +
                      path_text(options.input));
  }
  auto files = scan_source_tree(options.input);
  if (!files) {
    return failed("the folder holds only plain files and folders, all readable", files.error());
  }
  auto resolved = resolve(options, *files);
  if (!resolved) return std::unexpected(resolved.error());
  const PublishOptions& o = *resolved;
  auto manifest = skeleton(o, *files);
  if (!manifest) return std::unexpected(manifest.error());
  kvn::Manifest& m = *manifest;
  if (auto alive = check_lifetime(*o.not_after, o.lifetime, real_now()); !alive) {
    return failed(
        "a release must be valid for a day after it is published (--min-validity "
        "lowers the margin), whatever --created or SOURCE_DATE_EPOCH say",
        alive.error(), {{}, {}, {}, {}, "notAfter " + *o.not_after});
  }
  auto key = SigningKey::load(o.key);
  if (!key) {
    return failed("the signing key is an ed25519 key in a PKCS#8 PEM file made by keygen",
                  key.error(), {path_text(o.key), {}, {}, {}, {}});
  }
  if (key->key_id() == kvn::kRefusedTestKeyId) {
    std::cerr << "kst-release: warning: signing with the developers' test key "
              << kvn::kRefusedTestKeyId << ": no build of the program trusts this release\n";
  }

  // 2. The tree: one writer at a time, no second publication of a version.
  std::error_code ec;
  fs::create_directories(o.out, ec);
  if (ec) {
    return failed(kFilesRule, io_error(o.out, ec).display(), {path_text(o.out), {}, {}, {}, {}});
  }
  LockFile lock;
  if (auto locked = lock.acquire(o.out / ".kst-release.lock"); !locked) {
    return failed("one publish or point at a time writes to OUT", locked.error());
  }
  fs::path mpath = manifest_path(o.out, o.package, o.version);
  if (fs::exists(mpath, ec)) {
    return failed("a version is published once; publish the next version",
                  "version " + std::to_string(o.version) + " of " + o.package +
                      " is already published (" + path_text(mpath) + ")");
  }
  fs::path ppath = pointer_path(o.out, o.package, o.channel);
  if (o.write_pointer && fs::exists(ppath, ec)) {
    auto text = read_file_limited(ppath, kvn::kMaxPointerBytes);
    if (text) {
      auto current = kvn::parse_channel_pointer(*text, o.package, o.channel);
      if (current && current->version > o.version) {
        return failed(kRollbackRule,
                      "the " + o.channel + " pointer of " + o.package + " names version " +
                          std::to_string(current->version) + ", newer than " +
                          std::to_string(o.version) +
                          ": installers refuse to go back (publish with --no-pointer to stage it)");
      }
    }
  }
  auto known = load_published(o.out, o.package);
  if (!known) return std::unexpected(known.error());
  PublishedTree tree(o.out);

  // 3. Chunks and packs.
  StagingFolder staging{o.out / (".kst-staging-" + temp_token())};
  fs::create_directories(staging.path, ec);
  if (ec) return failed(kFilesRule, io_error(staging.path, ec).display());
  PackWriter writer(staging.path, o.max_pack_size);
  unsigned threads =
      o.threads != 0 ? o.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

  PublishSummary summary;
  m.packs.clear();
  m.chunks.clear();
  std::unordered_map<Sha256Digest, std::uint32_t, kvn::DigestHash> chunk_index;
  std::vector<std::uint32_t> earlier_used;  // indices into known->packs, in order of first use
  std::vector<std::uint32_t> earlier_slot(known->packs.size(), UINT32_MAX);
  std::vector<PendingChunk> batch;

  auto flush = [&]() -> kvn::Status {
    compress_batch(batch, o.zstd_level, threads);
    for (PendingChunk& p : batch) {
      kvn::ChunkRef& c = m.chunks[p.index];
      bool zstd = !p.packed.empty() && p.packed.size() < p.data.size();
      ByteView stored = zstd ? ByteView(p.packed) : ByteView(p.data);
      auto at = writer.append(stored);
      if (!at) return kvn::fail(std::move(at.error()));
      c.pack = at->pack;
      c.offset = at->offset;
      c.stored = static_cast<std::uint32_t>(stored.size());
      c.codec = zstd ? kvn::Codec::Zstd : kvn::Codec::Raw;
      summary.stored_bytes += stored.size();
    }
    batch.clear();
    return {};
  };

  // The chunk number of a chunk, adding it to the release when it is new to it.
  auto add_chunk = [&](ByteView data) -> kvn::Result<std::uint32_t> {
    Sha256Digest d = kvn::sha256(data);
    if (auto it = chunk_index.find(d); it != chunk_index.end()) return it->second;
    auto index = static_cast<std::uint32_t>(m.chunks.size());
    if (auto it = known->chunks.find(d); it != known->chunks.end()) {
      std::uint32_t k = it->second.pack;
      if (known->pack_state[k] == 0) {
        auto size = tree.pack_size(known->packs[k].sha256);
        bool present = size && *size == known->packs[k].size;
        known->pack_state[k] = present ? 1 : -1;
        if (!present) {
          std::cerr
              << "kst-release: warning: pack " << kvn::to_hex(known->packs[k].sha256)
              << " of an earlier release is missing or damaged; its chunks are stored again\n";
        }
      }
      if (known->pack_state[k] == 1) {
        if (earlier_slot[k] == UINT32_MAX) {
          earlier_slot[k] = static_cast<std::uint32_t>(earlier_used.size());
          earlier_used.push_back(k);
        }
        kvn::ChunkRef ref = it->second;
        ref.pack = kEarlierPack | earlier_slot[k];
        m.chunks.push_back(ref);
        chunk_index.emplace(d, index);
        ++summary.reused_chunks;
        return index;
      }
    }
    m.chunks.push_back({d, static_cast<std::uint32_t>(data.size()), 0, 0, 0, kvn::Codec::Raw});
    chunk_index.emplace(d, index);
    ++summary.new_chunks;
    summary.new_chunk_bytes += data.size();
    batch.push_back({index, Bytes(data.begin(), data.end()), {}});
    if (batch.size() == kBatchChunks) {
      if (auto s = flush(); !s) return kvn::fail(std::move(s.error()));
    }
    return index;
  };

  std::uint64_t total_bytes = 0;
  for (const SourceFile& f : *files) total_bytes += f.size;
  Progress progress("read", files->size(), total_bytes);
  for (std::size_t i = 0; i < files->size(); ++i) {
    const SourceFile& f = (*files)[i];
    kvn::FileEntry& e = m.files[i];
    errno = 0;
    std::ifstream in(f.full, std::ios::binary);
    if (!in) return failed(kFilesRule, io_error(f.full, errno).display(), {f.path, {}, {}, {}, {}});
    cdc::ChunkStream stream(in, path_text(f.full));
    kvn::Sha256Hasher hasher;
    e.chunks.clear();
    while (true) {
      auto chunk = stream.next();
      if (!chunk) return refused(chunk.error(), {f.path, {}, {}, {}, {}});
      if (chunk->empty()) break;
      hasher.update(*chunk);
      std::uint64_t stored_before = summary.stored_bytes;
      auto index = add_chunk(*chunk);
      if (!index) return refused(index.error(), {f.path, {}, {}, {}, {}});
      e.chunks.push_back(*index);
      progress.chunk_done();
      progress.add_output(summary.stored_bytes - stored_before);
      progress.add_bytes(chunk->size());
    }
    if (stream.consumed() != f.size) {
      return failed("the folder may not change while it is published",
                    f.path + " changed while it was being published", {f.path, {}, {}, {}, {}});
    }
    e.size = f.size;
    e.sha256 = std::move(hasher).finish();
    summary.bytes += f.size;
    progress.file_done();
    progress.tick();
  }
  if (!batch.empty()) {
    if (auto s = flush(); !s) return refused(s.error());
  }
  if (auto s = writer.finish(); !s) return refused(s.error());
  progress.finish();

  // Packs of earlier releases first (in order of first use), then the new ones.
  for (std::uint32_t k : earlier_used) m.packs.push_back(known->packs[k]);
  auto first_new = static_cast<std::uint32_t>(m.packs.size());
  for (const WrittenPack& p : writer.packs()) m.packs.push_back({p.sha256, p.size});
  for (kvn::ChunkRef& c : m.chunks) {
    c.pack = (c.pack & kEarlierPack) != 0 ? c.pack & ~kEarlierPack : first_new + c.pack;
  }

  // 4. The manifest, read back as an installer reads it, and its signature.
  Bytes text = kvn::canonical_bytes(m);
  text.push_back('\n');
  if (auto read = kvn::parse_manifest(text); !read) return refused(read.error());
  std::string signature = key->signature_document(text);
  if (auto ok = kvn::verify_signature(key->as_trust_roots(""), text, kvn::as_bytes(signature));
      !ok) {
    return failed("a new signature must verify with the key's own public half",
                  "the new signature does not verify: " + ok.error().display(),
                  {path_text(o.key), key->key_id(), {}, {}, {}});
  }
  Sha256Digest digest = kvn::sha256(text);
  if (o.write_pointer) {
    std::string doc = pointer_document(o.package, o.channel, o.version, digest);
    auto check = kvn::parse_channel_pointer(kvn::as_bytes(doc), o.package, o.channel);
    if (!check || check->manifest_sha256 != digest) {
      return failed("the channel pointer written must read back",
                    "cannot write the channel pointer: " +
                        (check ? std::string("digest") : check.error().display()));
    }
  }

  // 5. Into the served tree: packs, signature, manifest, and the pointer last.
  for (const WrittenPack& p : writer.packs()) {
    fs::path target = pack_path(o.out, p.sha256);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failed(kFilesRule, io_error(target.parent_path(), ec).display());
    if (auto size = tree.pack_size(p.sha256); size && *size == p.size) continue;  // same bytes
    fs::rename(p.staged, target, ec);
    if (ec) return failed(kFilesRule, io_error(target, ec).display());
    summary.written.push_back(below_out(o.out, target));
  }
  fs::path spath = signature_path(o.out, o.package, o.version);
  if (auto s = write_file_atomic(spath, kvn::as_bytes(signature)); !s) {
    return failed(kFilesRule, s.error().display(), {below_out(o.out, spath), {}, {}, {}, {}});
  }
  summary.written.push_back(below_out(o.out, spath));
  Bytes packed = zstd_compress(text, kManifestLevel);
  if (auto s = write_file_atomic(mpath, packed); !s) {
    return failed(kFilesRule, s.error().display(), {below_out(o.out, mpath), {}, {}, {}, {}});
  }
  summary.written.push_back(below_out(o.out, mpath));
  if (o.write_pointer) {
    std::string doc = pointer_document(o.package, o.channel, o.version, digest);
    if (auto s = write_file_atomic(ppath, kvn::as_bytes(doc)); !s) {
      return failed(kFilesRule, s.error().display(),
                    {below_out(o.out, ppath),
                     {},
                     {},
                     {},
                     "everything else is written: finish with kst-release point"});
    }
    summary.written.push_back(below_out(o.out, ppath));
  }

  summary.version = o.version;
  summary.created = *o.created;
  summary.not_after = *o.not_after;
  summary.files = m.files.size();
  summary.chunks = m.chunks.size();
  summary.packs_written = writer.packs().size();
  summary.packs_reused = earlier_used.size();
  summary.manifest_bytes = text.size();
  summary.manifest_sha256 = digest;
  summary.key_id = key->key_id();
  summary.pointer_written = o.write_pointer;
  return summary;
}

}  // namespace kst
