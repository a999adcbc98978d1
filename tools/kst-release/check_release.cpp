// check-release: what a release engineer runs on a published tree before it is uploaded, and on
// the live server after. Both are read through kvn::ReleaseSource: the folder by PublishedTree,
// an https:// base by the installer's own HttpReleaseSource (its limits, retries and
// content-range rules, and the program's compiled-in TLS roots unless --ca names others), so a
// release that passes here is what players' installers will accept.
//
// Memory stays bounded whatever the release's size: chunks are read in runs of at most
// kRunBytes of one pack, handed over piece by piece, and only the chunk being decoded is held.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "diag_codes.h"
#include "expectation.h"
#include "explain.h"
#include "format.h"
#include "manifest/manifest.h"
#include "net/http_source.h"
#include "net/url.h"
#include "objects.h"
#include "progress.h"
#include "published_tree.h"
#include "settings.h"
#include "tool_codes.h"
#include "trust.h"

namespace kst {
namespace {

// The longest read of one pack: enough that a large release needs few requests, small enough
// that a folder read (which is not streamed) holds little, and a retry repeats little.
constexpr std::uint64_t kRunBytes = 16ull << 20;
// A TLS root bundle is a few hundred KiB; a file larger than this is not one.
constexpr std::uint64_t kMaxCaBytes = 8ull << 20;
// The installer's time limit for the channel pointer.
constexpr std::chrono::seconds kPointerLimit{20};

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string manifest_name(std::string_view package, std::uint32_t version) {
  return "update/manifests/" + std::string(package) + "/" + std::to_string(version) + ".json.zst";
}
std::string signature_name(std::string_view package, std::uint32_t version) {
  return "update/manifests/" + std::string(package) + "/" + std::to_string(version) + ".json.sig";
}
std::string pack_name(const kvn::Sha256Digest& pack) {
  std::string hex = kvn::to_hex(pack);
  return "update/packs/" + hex.substr(0, 2) + "/" + hex + ".pack";
}

// Takes the bytes of a run of chunks stored back to back in one pack, decodes and checks each
// chunk as soon as its bytes are in, and hands the decoded bytes on. A retry of the read starts
// the run again: chunks already handed on are checked again but not handed on twice.
class RunSink final : public kvn::RangeSink {
 public:
  RunSink(const kvn::Manifest& m, std::span<const std::uint32_t> run,
          std::function<void(std::uint32_t, kvn::ByteView)> on_chunk, Progress& progress)
      : m_(m), run_(run), on_chunk_(std::move(on_chunk)), progress_(progress) {}

  void restart() override {
    at_ = 0;
    buffer_.clear();
  }

  bool take(kvn::ByteView piece) override {
    progress_.add_bytes(piece.size());
    while (!piece.empty() && at_ < run_.size()) {
      const kvn::ChunkRef& c = m_.chunks[run_[at_]];
      std::size_t want = c.stored - buffer_.size();
      std::size_t n = std::min(want, piece.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      piece = piece.subspan(n);
      if (buffer_.size() < c.stored) break;
      auto chunk = kvn::decode_chunk(c.codec, buffer_, c.size, c.sha256);
      buffer_.clear();
      if (!chunk) {
        error_ = std::move(chunk.error());
        failed_chunk_ = run_[at_];
        return false;
      }
      if (at_ >= handed_) {
        on_chunk_(run_[at_], *chunk);
        progress_.chunk_done();
        handed_ = at_ + 1;
      }
      ++at_;
    }
    return true;
  }

  const std::optional<kvn::ReleaseError>& error() const { return error_; }
  std::uint32_t failed_chunk() const { return failed_chunk_; }

 private:
  const kvn::Manifest& m_;
  std::span<const std::uint32_t> run_;
  std::function<void(std::uint32_t, kvn::ByteView)> on_chunk_;
  Progress& progress_;
  std::size_t at_ = 0;
  std::size_t handed_ = 0;
  kvn::Bytes buffer_;
  std::optional<kvn::ReleaseError> error_;
  std::uint32_t failed_chunk_ = 0;
};

struct CheckFailure {
  kvn::ReleaseError error;
  Concerned concerned;
};
using Check = std::expected<void, CheckFailure>;

std::unexpected<CheckFailure> failure(kvn::ReleaseError e, Concerned c) {
  return std::unexpected(CheckFailure{std::move(e), std::move(c)});
}

// Reads `chunks` (in this order) in runs of neighbours in one pack and hands each decoded chunk
// on in the same order.
Check read_chunks(kvn::PackReader& reader, const kvn::Manifest& m,
                  std::span<const std::uint32_t> chunks,
                  const std::function<void(std::uint32_t, kvn::ByteView)>& on_chunk,
                  Progress& progress) {
  std::size_t first = 0;
  while (first < chunks.size()) {
    const kvn::ChunkRef& head = m.chunks[chunks[first]];
    std::uint64_t length = head.stored;
    std::size_t end = first + 1;
    while (end < chunks.size()) {
      const kvn::ChunkRef& prev = m.chunks[chunks[end - 1]];
      const kvn::ChunkRef& next = m.chunks[chunks[end]];
      if (next.pack != head.pack || next.offset != prev.offset + prev.stored ||
          length + next.stored > kRunBytes) {
        break;
      }
      length += next.stored;
      ++end;
    }
    std::span<const std::uint32_t> run = chunks.subspan(first, end - first);
    RunSink sink(m, run, on_chunk, progress);
    const kvn::Sha256Digest& pack = m.packs[head.pack].sha256;
    auto read = reader.stream_range(pack, head.offset, length, sink);
    if (sink.error()) {
      return failure(*sink.error(), {pack_name(pack),
                                     {},
                                     kvn::to_hex(pack),
                                     sink.failed_chunk(),
                                     "the chunk's stored bytes do not decode to its digest"});
    }
    if (!read) {
      return failure(read.error(), {pack_name(pack),
                                    {},
                                    kvn::to_hex(pack),
                                    run.front(),
                                    "reading bytes " + std::to_string(head.offset) + " to " +
                                        std::to_string(head.offset + length - 1)});
    }
    first = end;
  }
  return {};
}

// Every pack holds exactly its size: its last byte can be read and the byte after it cannot.
Check check_pack_sizes(kvn::PackReader& reader, const kvn::Manifest& m) {
  for (const kvn::PackRef& p : m.packs) {
    Concerned where{pack_name(p.sha256), {}, kvn::to_hex(p.sha256), std::nullopt, {}};
    if (auto last = reader.fetch_range(p.sha256, p.size - 1, 1); !last) {
      where.detail = "its last byte, at " + std::to_string(p.size - 1) +
                     ", could not be read: the pack is missing or shorter than the manifest's " +
                     std::to_string(p.size) + " bytes";
      return failure(last.error(), where);
    }
    if (reader.fetch_range(p.sha256, p.size, 1)) {
      where.detail = "it holds more than the manifest's " + std::to_string(p.size) + " bytes";
      return failure(kvn::ReleaseError::mismatch(kLongPackCode), where);
    }
  }
  return {};
}

struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
};

// Every file assembled from its chunks, then every chunk no file uses.
Check check_everything(kvn::PackReader& reader, const kvn::Manifest& m, Tally& tally) {
  std::uint64_t total = 0;
  for (const kvn::FileEntry& f : m.files) {
    for (std::uint32_t n : f.chunks) total += m.chunks[n].stored;
  }
  std::vector<bool> used(m.chunks.size(), false);
  for (const kvn::FileEntry& f : m.files) {
    for (std::uint32_t n : f.chunks) used[n] = true;
  }
  std::vector<std::uint32_t> unused;
  for (std::uint32_t n = 0; n < m.chunks.size(); ++n) {
    if (!used[n]) {
      unused.push_back(n);
      total += m.chunks[n].stored;
    }
  }
  Progress progress("checked", m.files.size(), total);
  for (const kvn::FileEntry& f : m.files) {
    kvn::Sha256Hasher hasher;
    std::uint64_t size = 0;
    auto add = [&](std::uint32_t, kvn::ByteView chunk) {
      hasher.update(chunk);
      size += chunk.size();
    };
    if (auto s = read_chunks(reader, m, f.chunks, add, progress); !s) {
      std::string& detail = s.error().concerned.detail;
      detail += (detail.empty() ? "" : "; ") + std::string("while assembling ") + f.path.str();
      return s;
    }
    if (size != f.size || std::move(hasher).finish() != f.sha256) {
      return failure(kvn::ReleaseError::integrity(kFileAssemblyCode),
                     {f.path.str(),
                      {},
                      {},
                      std::nullopt,
                      "its chunks give " + std::to_string(size) + " bytes, the manifest says " +
                          std::to_string(f.size)});
    }
    tally.bytes += size;
    ++tally.files;
    progress.file_done();
  }
  if (auto s = read_chunks(
          reader, m, unused, [](std::uint32_t, kvn::ByteView) {}, progress);
      !s) {
    return s;
  }
  tally.chunks = m.chunks.size();
  return {};
}

// `sample` chunks of every pack, spread evenly over it (the first and the last among them).
Check check_sample(kvn::PackReader& reader, const kvn::Manifest& m, std::uint32_t sample,
                   Tally& tally) {
  std::vector<std::vector<std::uint32_t>> by_pack(m.packs.size());
  for (std::uint32_t n = 0; n < m.chunks.size(); ++n) by_pack[m.chunks[n].pack].push_back(n);
  std::vector<std::uint32_t> picked;
  std::uint64_t total = 0;
  for (auto& in_pack : by_pack) {
    std::sort(in_pack.begin(), in_pack.end(), [&](std::uint32_t a, std::uint32_t b) {
      return m.chunks[a].offset < m.chunks[b].offset;
    });
    std::size_t count = std::min<std::size_t>(sample, in_pack.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = count == 1 ? 0 : i * (in_pack.size() - 1) / (count - 1);
      picked.push_back(in_pack[at]);
      total += m.chunks[in_pack[at]].stored;
    }
  }
  Progress progress("checked", 0, total);
  for (std::uint32_t n : picked) {
    if (auto s = read_chunks(
            reader, m, std::span(&n, 1), [](std::uint32_t, kvn::ByteView) {}, progress);
        !s) {
      return s;
    }
  }
  tally.chunks = picked.size();
  return {};
}

}  // namespace

int cmd_check_release(CommandArgs argv) {
  std::vector<OptionSpec> specs = {
      {"trust", true}, {"ca", true}, {"sample", true}, {"version", true}, {"expect-version", true}};
  specs.insert(specs.end(), std::begin(kExpectationOptions), std::end(kExpectationOptions));
  constexpr std::string_view kCmd = "check-release";
  auto args = parse_args(argv, specs);
  if (!args) return usage_error(kCmd, args.error());
  if (!args->has("trust")) return usage_error(kCmd, "--trust FILE is needed");
  if (args->positional.size() < 2 || args->positional.size() > 3) {
    return usage_error(kCmd, "OUT or URL, and PACKAGE [CHANNEL] are needed");
  }
  const std::string& where = args->positional[0];
  const std::string& package = args->positional[1];
  std::string channel = args->positional.size() == 3 ? args->positional[2] : "stable";
  auto expect = expectation_from(*args, channel);
  if (!expect) return usage_error(kCmd, expect.error());
  std::optional<std::uint32_t> staged, expected_version, sample;
  for (auto [name, slot] :
       {std::pair{"version", &staged}, std::pair{"expect-version", &expected_version},
        std::pair{"sample", &sample}}) {
    if (auto v = args->value(name)) {
      *slot = parse_u32(*v);
      if (!*slot || **slot == 0) {
        return usage_error(kCmd, "--" + std::string(name) + " must be a number from 1");
      }
    }
  }
  if (staged && expected_version) {
    return usage_error(kCmd,
                       "--version checks a release without its pointer; --expect-version "
                       "checks the pointer");
  }
  bool remote = where.find("://") != std::string::npos;
  if (args->has("ca") && !remote) return usage_error(kCmd, "--ca is for https:// addresses");

  auto roots = read_trust_file(*args->value("trust"));
  if (!roots) return refuse(std::cout, roots.error(), {*args->value("trust"), {}, {}, {}, {}});

  // The source: the folder, or the server through the installer's own client.
  std::unique_ptr<kvn::ReleaseSource> source;
  if (remote) {
    auto base = kvn::parse_base_url(where);
    if (!base) return refuse(std::cout, base.error(), {{}, {}, {}, {}, "the address " + where});
    std::shared_ptr<const kvn::RootStore> tls = kvn::settings::root_store();
    if (auto ca = args->value("ca")) {
      auto pem = read_file_limited(path_from_utf8(*ca), kMaxCaBytes);
      if (!pem) return refuse(std::cout, pem.error(), {*ca, {}, {}, {}, {}});
      tls = std::make_shared<const kvn::RootStore>(kvn::RootStore{std::string(kvn::as_text(*pem))});
    }
    auto http = kvn::open_release_source(*base, channel, tls);
    if (!http) return refuse(std::cout, http.error(), {{}, {}, {}, {}, "the address " + where});
    source = std::move(*http);
  } else {
    source = std::make_unique<PublishedTree>(path_from_utf8(where));
  }

  // The release: the one the pointer names, or with --version a staged one, pointer unread.
  std::string pointer_file = "update/" + package + "/" + channel + ".json";
  std::optional<kvn::PointerTarget> target;
  std::uint32_t version = 0;
  if (staged) {
    version = *staged;
    std::cout << "staged    release " << version << " (the channel pointer is not read)\n";
  } else {
    auto pointer = source->fetch_pointer(package, channel, kPointerLimit);
    if (!pointer) return refuse(std::cout, pointer.error(), {pointer_file, {}, {}, {}, {}});
    target = *pointer;
    version = pointer->version;
    std::cout << "pointer   " << pointer_file << ": version " << version << "\n";
    if (expected_version && *expected_version != version) {
      return refuse(std::cout, kvn::ReleaseError::mismatch(kStalePointerCode),
                    {pointer_file,
                     {},
                     {},
                     {},
                     "it names version " + std::to_string(version) + ", expected " +
                         std::to_string(*expected_version)});
    }
  }

  // The installer's checks, in its order: digest, signature, reading, version, identity, expiry.
  std::string mfile = manifest_name(package, version);
  std::string sfile = signature_name(package, version);
  auto docs = source->fetch_manifest(package, version);
  if (!docs) return refuse(std::cout, docs.error(), {mfile + " or " + sfile, {}, {}, {}, {}});
  kvn::Sha256Digest digest = kvn::sha256(docs->manifest);
  if (target && digest != target->manifest_sha256) {
    return refuse(std::cout, kvn::ReleaseError::mismatch(kvn::diag::kManifestDigestNotPointed),
                  {mfile,
                   {},
                   {},
                   {},
                   "its SHA-256 is " + kvn::to_hex(digest) + ", " + pointer_file + " names " +
                       kvn::to_hex(target->manifest_sha256)});
  }
  std::string key_id = signature_key_id(kvn::as_text(docs->signature));
  auto key = kvn::verify_signature(*roots, docs->manifest, docs->signature);
  if (!key) return refuse(std::cout, key.error(), {sfile, key_id, {}, {}, {}});
  auto m = kvn::parse_manifest(docs->manifest);
  if (!m) return refuse(std::cout, m.error(), {mfile, {}, {}, {}, {}});
  if (m->version != version) {
    return refuse(std::cout, kvn::ReleaseError::mismatch(kvn::diag::kManifestVersionNotPointed),
                  {mfile, {}, {}, {}, "it holds version " + std::to_string(m->version)});
  }
  std::cout << "manifest  " << kvn::to_hex(digest) << ", signed by " << key->key_id << "\n";
  if (auto s = kvn::check_manifest_for(*m, *expect, package, now_seconds()); !s) {
    return refuse(
        std::cout, s.error(),
        {mfile,
         {},
         {},
         {},
         "it says product " + m->product + ", platform " + m->platform + ", channel " + m->channel +
             ", minUpdaterVersion " + std::to_string(m->min_updater_version) + ", notAfter " +
             m->not_after + "; the installer is " + expect->product + " " + expect->platform +
             " on " + expect->channel + " with updater version " +
             std::to_string(expect->updater_version)});
  }

  kvn::PackReader& reader = source->pack_reader();
  if (auto s = check_pack_sizes(reader, *m); !s) {
    return refuse(std::cout, s.error().error, s.error().concerned);
  }
  Tally tally;
  Check content =
      sample ? check_sample(reader, *m, *sample, tally) : check_everything(reader, *m, tally);
  if (!content) return refuse(std::cout, content.error().error, content.error().concerned);
  if (sample) {
    std::cout << "content   " << tally.chunks << " of " << m->chunks.size() << " chunks in "
              << m->packs.size() << " packs (at most " << *sample
              << " a pack): all verified; files not assembled\n";
  } else {
    std::cout << "content   " << tally.files << " files (" << human_bytes(tally.bytes) << ") from "
              << m->chunks.size() << " chunks in " << m->packs.size() << " packs: all verified\n";
  }
  std::cout << "ok " << m->version << " " << tally.chunks << "\n";
  return kExitOk;
}

}  // namespace kst
