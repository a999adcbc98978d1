/*
 * Publishes one folder as a signed release by running four helpers in a fixed order and then
 * writing the result into the served tree. prepare settles the options and a trial manifest
 * without writing, claim_version takes the lock on OUT, store_files turns file contents into chunk
 * numbers, and seal produces the bytes to serve. They share one manifest: its file entries are
 * made early with placeholder content, and its chunks and packs are filled in once storing has
 * finished. A failing step returns a PublishRefusal, and the destructors of the locals in publish
 * then release the lock and clear the staging folder.
 */
#include "publish.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "chunk_catalogue.h"
#include "explain.h"
#include "fastcdc.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/names.h"
#include "manifest/timestamp.h"
#include "pack_assignment.h"
#include "progress.h"
#include "published_tree.h"
#include "release_writer.h"
#include "shown_name.h"
#include "signing_key.h"
#include "source_tree.h"
#include "trust.h"

namespace kst {
namespace {

using kvn::Bytes;
using kvn::Sha256Digest;

// The first argument of failed() states the rule that was broken and the second says how; this is
// the rule for the rollback check in claim_version.
constexpr std::string_view kRollbackRule =
    "a channel never goes back to an older release: installers refuse to";

// The files a refusal of the release's file list is about, for its words: the two names that
// differ only in case, or the file and the folder that share a name.
std::string files_concerned(const kvn::ReleaseError& error, const std::vector<SourceFile>& files) {
  // Folds ASCII letters only and leaves other bytes as they are, so UTF-8 names keep their length
  // and "Data/A.txt" and "data/a.txt" get the same key.
  auto fold = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  const std::string& message = error.message();
  // The kind of refusal is recognised by its text, so these searches depend on the message
  // containing the library's own diag constants.
  if (message.find(kvn::diag::kFileNamesDifferInCase) != std::string::npos) {
    std::map<std::string, std::string> seen;
    for (const SourceFile& f : files) {
      auto [it, added] = seen.emplace(fold(f.path), f.path);
      if (!added) return shown_name(it->second) + " and " + shown_name(f.path);
    }
  }
  if (message.find(kvn::diag::kFileFolderNameClash) != std::string::npos) {
    // Maps the folded name of each ancestor folder to its first spelling: "a/b/c.txt" adds "a" and
    // "a/b". The map is completed before files are looked up, because a clashing file may come
    // before the folder's contents in the list.
    std::map<std::string, std::string> folders;
    for (const SourceFile& f : files) {
      for (auto slash = f.path.find('/'); slash != std::string::npos;
           slash = f.path.find('/', slash + 1)) {
        folders.emplace(fold(f.path.substr(0, slash)), f.path.substr(0, slash));
      }
    }
    for (const SourceFile& f : files) {
      if (auto it = folders.find(fold(f.path)); it != folders.end()) {
        return shown_name(f.path) + " and the folder " + shown_name(it->second);
      }
    }
  }
  // Other refusals concern no particular pair of files, so the caller gets an empty text.
  return {};
}

// Takes the time from SOURCE_DATE_EPOCH when it is set, so that a repeated publication can carry
// the same timestamp, and otherwise from the system clock. An empty variable counts as unset.
std::expected<std::string, PublishRefusal> default_created() {
  std::int64_t seconds = 0;
  if (const char* sde = std::getenv("SOURCE_DATE_EPOCH"); sde != nullptr && *sde != '\0') {
    std::string_view text(sde);
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must fill the whole variable: for "1700000000x" from_chars succeeds but stops at
    // the "x", and the value is refused. A number too large for 64 bits is refused through err.
    if (err != std::errc() || end != text.data() + text.size()) {
      return failed("SOURCE_DATE_EPOCH is a number of seconds since 1970",
                    "SOURCE_DATE_EPOCH is not a number of seconds: " + shown_name(text));
    }
  } else {
    using namespace std::chrono;
    seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  }
  return kvn::format_timestamp(seconds);
}

// Compares without regard to case, so "bin/Game.EXE" counts. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which bytes of UTF-8 names can be where
// char is signed.
bool is_exe_name(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// The release's metadata with every default filled in.
std::expected<PublishOptions, PublishRefusal> resolve(PublishOptions o,
                                                      const std::vector<SourceFile>& files) {
  // Package "game" at version 12 gets the release id "game-12" and "12" as both native build and
  // content version, unless the options name others.
  std::string v = std::to_string(o.version);
  if (!o.release_id) o.release_id = o.package + "-" + v;
  if (!o.native_build) o.native_build = v;
  if (!o.content_version) o.content_version = v;
  if (!o.created) {
    auto created = default_created();
    if (!created) return std::unexpected(created.error());
    o.created = *created;
  }
  // Must follow the default for created, since the end date counts from it: 30 valid days add 30 *
  // 86400 = 2592000 seconds. The widening to 64 bits comes before the multiplication, so a long
  // validity does not overflow an int.
  if (!o.not_after) {
    auto start = kvn::parse_timestamp(*o.created);
    if (!start) return refused(start.error(), {{}, {}, {}, {}, "--created " + *o.created});
    o.not_after = kvn::format_timestamp(*start + std::int64_t{o.valid_days} * 86400);
  }
  if (!o.launch_exe) {
    // Guesses only when there is no choice to make; with no .exe file or with two, the refusal
    // gives the count and asks for --launch.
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
  // Names are compared exactly, including case. Without this check a mistyped name would go
  // unnoticed, because skeleton looks up options by file and never visits an entry that matches
  // none.
  for (const auto& [path, hex] : o.prefixes) {
    bool found = std::any_of(files.begin(), files.end(),
                             [&](const SourceFile& f) { return f.path == path; });
    if (!found) {
      return failed("--prefix names a file of the folder",
                    "--prefix names no file of the folder: " + shown_name(path),
                    {path, {}, {}, {}, {}});
    }
  }
  for (const std::string& path : o.mutable_files) {
    bool found = std::any_of(files.begin(), files.end(),
                             [&](const SourceFile& f) { return f.path == path; });
    if (!found) {
      return failed("--mutable names a file of the folder",
                    "--mutable names no file of the folder: " + shown_name(path),
                    {path, {}, {}, {}, {}});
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
  // Entries are added in the order of `files`, one for each; store_files relies on this when it
  // pairs them by index.
  m.files.reserve(files.size());
  for (const SourceFile& f : files) {
    auto path = kvn::check_release_path(f.path);
    if (!path) return refused(path.error(), {f.path, {}, {}, {}, {}});
    kvn::FileEntry e;
    e.path = std::move(*path);
    // The size is 1 rather than the real size so that it agrees with the single one-byte chunk
    // declared below. store_files later puts in the true size, chunks and digest.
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
  // One pack of one byte holding one raw chunk of one byte is what chunk number 0 in the entries
  // refers to. publish replaces both lists after the real chunks are stored.
  m.packs = {{Sha256Digest{}, 1}};
  m.chunks = {{kvn::sha256(std::string_view("stand-in")), 1, 0, 0, 1, kvn::Codec::Raw}};
  Bytes text = kvn::canonical_bytes(m);
  text.push_back('\n');
  auto read = kvn::parse_manifest(text);
  if (!read) return refused(read.error(), {files_concerned(read.error(), files), {}, {}, {}, {}});
  // Returns the manifest built here, not the one parsed; parsing serves as the check alone.
  return m;
}

// Removes the staging folder whatever happens.
struct StagingFolder {
  // Do not copy this object: the copy's destructor would remove the folder while it is still in
  // use. publish builds it in place.
  fs::path path;
  ~StagingFolder() {
    if (!path.empty()) {
      // The error_code form keeps remove_all from reporting a file-system error by exception,
      // which would end the program if it left a destructor. A folder that cannot be removed is
      // left behind without a message.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// True also when both are the same folder. weakly_canonical resolves links and ".." yet accepts a
// path whose last parts do not exist, which OUT may not before the first publication.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  fs::path b = fs::weakly_canonical(outer, ec);
  // Compares whole path components, not characters: "/srv/ab" is not within "/srv/a", but
  // "/srv/a/out" is, because the outer path runs out first.
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return bi == b.end();
}

// What publish works from once the folder and the options are read and checked.
struct Release {
  // Runs parallel to manifest.files; neither list may be reordered or shortened alone.
  std::vector<SourceFile> files;
  PublishOptions options;  // every default filled in
  kvn::Manifest manifest;  // the skeleton: files, metadata, no chunks yet
  SigningKey key;
};

// Step 1: the folder and the release's metadata, checked before anything is written.
std::expected<Release, PublishRefusal> prepare(const PublishOptions& options) {
  if (lies_within(options.out, options.input)) {
    return failed("OUT may not lie inside the folder published",
                  "the output folder " + shown_name(path_text(options.out)) +
                      " lies inside the folder " + shown_name(path_text(options.input)));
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
  // Measured against the real clock, not the creation time: with a created date 100 days back and
  // 90 valid days, the release would have ended 10 days ago and is refused.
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
  // `o` refers into `resolved`, so it must not be used once the options are moved out here.
  return Release{std::move(*files), std::move(*resolved), std::move(*manifest), std::move(*key)};
}

// Step 2: takes OUT for this publication (holding `lock`) and refuses a version that is already
// published or that the channel pointer would have to go back to.
std::expected<void, PublishRefusal> claim_version(const PublishOptions& o, LockFile& lock) {
  std::error_code ec;
  // OUT has to exist before the lock can be taken, because the lock file lies in it.
  fs::create_directories(o.out, ec);
  if (ec)
    return failed(kFilesRule, io_error(o.out, ec).display(), {path_text(o.out), {}, {}, {}, {}});
  // The lock comes before the checks below, so that another publication cannot add the same
  // version between the check and the writing. It belongs to the caller and stays held after this
  // function returns.
  if (auto locked = lock.acquire(o.out / ".kst-release.lock"); !locked) {
    return failed("one publish or point at a time writes to OUT", locked.error());
  }
  fs::path mpath = manifest_path(o.out, o.package, o.version);
  if (fs::exists(mpath, ec)) {
    return failed("a version is published once; publish the next version",
                  "version " + std::to_string(o.version) + " of " + o.package +
                      " is already published (" + shown_name(path_text(mpath)) + ")");
  }
  fs::path ppath = pointer_path(o.out, o.package, o.channel);
  // Skipped when no pointer will be written, which is how an older version can still be staged.
  if (o.write_pointer && fs::exists(ppath, ec)) {
    auto text = read_file_limited(ppath, kvn::kMaxPointerBytes);
    if (text) {
      auto current = kvn::parse_channel_pointer(*text, o.package, o.channel);
      // With the pointer at 9, publishing 7 is refused; a pointer at 7 passes this test, as equal
      // versions are no step back.
      if (current && current->version > o.version) {
        return failed(kRollbackRule,
                      "the " + o.channel + " pointer of " + o.package + " names version " +
                          std::to_string(current->version) + ", newer than " +
                          std::to_string(o.version) +
                          ": installers refuse to go back (publish with --no-pointer to stage it)");
      }
    }
  }
  return {};
}

// Step 3: cuts every file into chunks with FastCDC, streaming, and hands each chunk to `packs`;
// fills in each file's chunk numbers, size and digest in `entries` (beside `files`).
std::expected<void, PublishRefusal> store_files(const std::vector<SourceFile>& files,
                                                std::vector<kvn::FileEntry>& entries,
                                                PackAssignment& packs) {
  std::uint64_t total_bytes = 0;
  for (const SourceFile& f : files) total_bytes += f.size;
  Progress progress("read", files.size(), total_bytes);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceFile& f = files[i];
    kvn::FileEntry& e = entries[i];
    // Cleared so that a failed open does not report an error left over from an earlier call.
    errno = 0;
    std::ifstream in(f.full, std::ios::binary);
    if (!in) return failed(kFilesRule, io_error(f.full, errno).display(), {f.path, {}, {}, {}, {}});
    cdc::ChunkStream stream(in, shown_name(path_text(f.full)));
    kvn::Sha256Hasher hasher;
    e.chunks.clear();
    while (true) {
      auto chunk = stream.next();
      if (!chunk) return refused(chunk.error(), {f.path, {}, {}, {}, {}});
      // An empty chunk marks the end of the file. An empty file therefore ends with no chunk
      // numbers, as its skeleton entry had none, and with the digest of empty input.
      if (chunk->empty()) break;
      hasher.update(*chunk);
      // add() stores in batches, so the difference is usually zero and then jumps by a whole batch
      // when one fills up.
      std::uint64_t stored_before = packs.stored_bytes();
      auto index = packs.add(*chunk);
      if (!index) return refused(index.error(), {f.path, {}, {}, {}, {}});
      // A chunk the release already has comes back with its old number, so the first file, if cut
      // into A, B, A, gets 0, 1, 0. The order of the numbers is the order of the bytes.
      e.chunks.push_back(*index);
      progress.chunk_done();
      progress.add_output(packs.stored_bytes() - stored_before);
      progress.add_bytes(chunk->size());
    }
    // The size from the scan was already used in the totals and goes into the manifest, so a file
    // that has since grown or shrunk stops the publication.
    if (stream.consumed() != f.size) {
      return failed("the folder may not change while it is published",
                    shown_name(f.path) + " changed while it was being published",
                    {f.path, {}, {}, {}, {}});
    }
    e.size = f.size;
    e.sha256 = std::move(hasher).finish();
    progress.file_done();
    progress.tick();
  }
  // Chunks still waiting in the last batch have no real pack or offset until this call, so it must
  // precede packs() and chunks().
  if (auto s = packs.finish(); !s) return refused(s.error());
  progress.finish();
  return {};
}

// Step 4: the manifest as it will be served, read back as an installer reads it, signed, the
// signature checked with the key's public half, and the channel pointer that will name it.
std::expected<SignedRelease, PublishRefusal> seal(const kvn::Manifest& m, const SigningKey& key,
                                                  const PublishOptions& o) {
  // The final newline is part of the document: the parse, the signature and the digest below all
  // work on these same bytes, and changing the text after signing would invalidate both.
  Bytes text = kvn::canonical_bytes(m);
  text.push_back('\n');
  if (auto read = kvn::parse_manifest(text); !read) return refused(read.error());
  std::string signature = key.signature_document(text);
  if (auto ok = kvn::verify_signature(key.as_trust_roots(""), text, kvn::as_bytes(signature));
      !ok) {
    return failed("a new signature must verify with the key's own public half",
                  "the new signature does not verify: " + ok.error().display(),
                  {path_text(o.key), key.key_id(), {}, {}, {}});
  }
  Sha256Digest digest = kvn::sha256(text);
  std::optional<std::string> pointer;
  if (o.write_pointer) {
    std::string doc = pointer_document(o.package, o.channel, o.version, digest);
    // Reads the pointer back for the same package and channel and compares the digest, so that a
    // pointer naming another manifest is never returned.
    auto check = kvn::parse_channel_pointer(kvn::as_bytes(doc), o.package, o.channel);
    if (!check || check->manifest_sha256 != digest) {
      return failed("the channel pointer written must read back",
                    "cannot write the channel pointer: " +
                        (check ? std::string("digest") : check.error().display()));
    }
    pointer = std::move(doc);
  }
  return SignedRelease{.package = o.package,
                       .channel = o.channel,
                       .version = o.version,
                       .manifest = std::move(text),
                       .signature = std::move(signature),
                       .manifest_sha256 = digest,
                       .pointer = std::move(pointer)};
}

}  // namespace

// The order of the locals matters as well as that of the steps. They are destroyed in reverse: the
// pack writer goes first, then the staging folder, and the lock last, so cleaning up in OUT still
// happens under the lock.
std::expected<PublishSummary, PublishRefusal> publish(const PublishOptions& options) {
  // 1. The folder and the release's metadata.
  auto release = prepare(options);
  if (!release) return std::unexpected(release.error());
  const PublishOptions& o = release->options;
  kvn::Manifest& m = release->manifest;

  // 2. The tree: one writer at a time, no second publication of a version; the chunks that
  // earlier releases already put on the server.
  LockFile lock;
  if (auto claimed = claim_version(o, lock); !claimed) return std::unexpected(claimed.error());
  auto known = ChunkCatalogue::load(o.out, o.package);
  if (!known) return std::unexpected(known.error());

  // 3. Chunks and packs.
  StagingFolder staging{o.out / (".kst-staging-" + temp_token())};
  std::error_code ec;
  fs::create_directories(staging.path, ec);
  if (ec) return failed(kFilesRule, io_error(staging.path, ec).display());
  // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 32
  // becomes 8. A number given in the options is taken without this cap.
  unsigned threads =
      o.threads != 0 ? o.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // Keeps a reference to the catalogue in `known`, which must therefore outlive it.
  PackAssignment packs(*known, staging.path, o.max_pack_size, {o.zstd_level, threads});
  if (auto stored = store_files(release->files, m.files, packs); !stored) {
    return std::unexpected(stored.error());
  }
  // Both lists must come from the same finished assignment, since the pack numbers in the chunks
  // index this list of packs, earlier releases' packs first.
  m.packs = packs.packs();
  m.chunks = packs.chunks();

  // 4. The manifest, read back as an installer reads it, and its signature.
  auto sealed = seal(m, release->key, o);
  if (!sealed) return std::unexpected(sealed.error());

  // 5. Into the served tree: packs, signature, manifest, and the pointer last.
  auto written = write_release(o.out, packs.new_packs(), *sealed);
  if (!written) return std::unexpected(written.error());

  PublishSummary summary;
  summary.version = o.version;
  summary.created = *o.created;
  summary.not_after = *o.not_after;
  summary.files = m.files.size();
  // Adds up the sizes found by the scan, which store_files has confirmed against the bytes it
  // read.
  for (const SourceFile& f : release->files) summary.bytes += f.size;
  summary.chunks = m.chunks.size();
  summary.new_chunks = packs.new_chunks();
  summary.reused_chunks = packs.reused_chunks();
  summary.new_chunk_bytes = packs.new_chunk_bytes();
  summary.stored_bytes = packs.stored_bytes();
  summary.packs_written = packs.new_packs().size();
  summary.packs_reused = packs.earlier_packs_used();
  summary.manifest_bytes = sealed->manifest.size();
  summary.manifest_sha256 = sealed->manifest_sha256;
  summary.key_id = release->key.key_id();
  summary.pointer_written = o.write_pointer;
  summary.written = std::move(*written);
  return summary;
}

}  // namespace kst
