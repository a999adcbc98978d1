// inspect and diff: readable figures about manifests.
#include <chrono>
#include <iostream>
#include <map>
#include <unordered_set>

#include "cli.h"
#include "commands.h"
#include "explain.h"
#include "format.h"
#include "manifest/manifest.h"
#include "manifest/timestamp.h"
#include "published_tree.h"
#include "shown_name.h"

namespace kst {
namespace {

// Prints the failure itself and hands back just the exit code, so the commands return that code
// without another message. The rule line goes out first and the line with the command's name last.
std::expected<kvn::Manifest, int> load(std::string_view command, const std::string& path) {
  auto bytes = read_manifest_file(path_from_utf8(path));
  if (!bytes) {
    std::cerr << why_line(rule_of(bytes.error()), {path, {}, {}, {}, {}}) << "\n"
              << "kst-release " << command << ": " << shown_text(bytes.error().display()) << "\n";
    return std::unexpected(kExitFailed);
  }
  auto m = kvn::parse_manifest(*bytes);
  if (!m) {
    std::cerr << why_line(rule_of(m.error()), {path, {}, {}, {}, {}}) << "\n"
              << "kst-release " << command << ": " << shown_name(path) << ": "
              << shown_text(m.error().display()) << "\n";
    return std::unexpected(kExitFailed);
  }
  // The move is spelled out because `*m` is an lvalue: without it the whole manifest would be
  // copied into the result.
  return std::move(*m);
}

// Adds up the chunk table, not the files' references, so a chunk that several files use counts
// once per table entry.
std::uint64_t stored_total(const kvn::Manifest& m) {
  std::uint64_t sum = 0;
  for (const kvn::ChunkRef& c : m.chunks) sum += c.stored;
  return sum;
}

// Content size against stored size with two decimals: 3000 raw bytes stored in 1200 give "2.50:1".
// With nothing stored there is no ratio, and "-" avoids dividing by zero.
std::string ratio(std::uint64_t raw, std::uint64_t stored) {
  if (stored == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f:1", static_cast<double>(raw) / static_cast<double>(stored));
  return buf;
}

}  // namespace

int cmd_inspect(CommandArgs argv) {
  auto args = parse_args(argv, {});
  if (!args) return usage_error("inspect", args.error());
  if (args->positional.size() != 1) return usage_error("inspect", "one manifest is needed");
  auto loaded = load("inspect", args->positional[0]);
  if (!loaded) return loaded.error();
  const kvn::Manifest& m = *loaded;

  // The file figures count every file in full. Two files of 100 bytes that share one chunk add 200
  // to `bytes` and 2 to `references`, while the chunk loop below adds its 100 bytes once.
  std::uint64_t bytes = 0, references = 0, mutables = 0, prefixed = 0;
  for (const kvn::FileEntry& f : m.files) {
    bytes += f.size;
    references += f.chunks.size();
    mutables += f.is_mutable ? 1 : 0;
    prefixed += f.prefix.empty() ? 0 : 1;
  }
  std::uint64_t chunk_bytes = 0, zstd = 0;
  for (const kvn::ChunkRef& c : m.chunks) {
    chunk_bytes += c.size;
    zstd += c.codec == kvn::Codec::Zstd ? 1 : 0;
  }
  std::uint64_t stored = stored_total(m);
  std::int64_t created = *kvn::parse_timestamp(m.created_utc);
  std::int64_t not_after = *kvn::parse_timestamp(m.not_after);
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Division drops the started day: 90000 seconds left show as "1 days left", and anything under
  // 86400 as "0 days left". The last second itself still counts as valid, since just a later time
  // is EXPIRED.
  std::string state =
      now > not_after ? "EXPIRED" : std::to_string((not_after - now) / 86400) + " days left";

  // The compression line compares the stored size with the distinct chunks, not with the files'
  // total, so savings from shared chunks do not show up in it. Chunks with a codec other than zstd
  // are reported as raw.
  std::cout << "package      " << m.package << " version " << m.version << " (release "
            << shown_name(m.release_id) << (m.label.empty() ? "" : ", label " + shown_name(m.label))
            << ")\n"
            << "for          " << m.product << ", " << m.platform << ", channel " << m.channel
            << ", updater " << m.min_updater_version << " or later\n"
            << "builds       native " << shown_name(m.native_build) << ", content "
            << shown_name(m.content_version) << "\n"
            << "validity     " << m.created_utc << " to " << m.not_after << " ("
            << (not_after - created) / 86400 << " days; " << state << ")\n"
            << "launch       " << shown_name(m.launch_exe.str()) << "\n"
            << "files        " << m.files.size() << " (" << mutables << " mutable, " << prefixed
            << " with a prefix)\n"
            << "bytes        " << human_bytes(bytes) << " (" << bytes << ")\n"
            << "chunks       " << m.chunks.size() << " distinct (" << human_bytes(chunk_bytes)
            << "), " << references << " references; " << zstd << " zstd, " << m.chunks.size() - zstd
            << " raw\n"
            << "packs        " << m.packs.size() << "\n"
            << "stored       " << human_bytes(stored) << " (" << stored << ")\n"
            << "compression  " << ratio(chunk_bytes, stored) << " (stored is "
            << percent(stored, chunk_bytes) << " of the chunks)\n";
  return kExitOk;
}

// Works from the two manifests alone and opens no pack. OLD is loaded first, so when both are bad
// just OLD is reported.
int cmd_diff(CommandArgs argv) {
  auto args = parse_args(argv, {});
  if (!args) return usage_error("diff", args.error());
  if (args->positional.size() != 2) return usage_error("diff", "OLD and NEW are needed");
  auto old_m = load("diff", args->positional[0]);
  if (!old_m) return old_m.error();
  auto new_m = load("diff", args->positional[1]);
  if (!new_m) return new_m.error();
  // Different packages are no error: the note goes to stderr, the figures are still worked out,
  // and stdout holds the report alone.
  if (old_m->package != new_m->package) {
    std::cerr << "kst-release diff: note: the manifests are of different packages ("
              << old_m->package << ", " << new_m->package << ")\n";
  }

  // The map points at digests inside `old_m` instead of copying them, so `old_m` must stay alive
  // and unchanged while the map is in use.
  std::map<std::string_view, const kvn::Sha256Digest*> old_files;
  for (const kvn::FileEntry& f : old_m->files) old_files.emplace(f.path.str(), &f.sha256);
  std::uint64_t added = 0, changed = 0, same = 0;
  for (const kvn::FileEntry& f : new_m->files) {
    auto it = old_files.find(f.path.str());
    if (it == old_files.end()) {
      ++added;
    } else {
      (*it->second == f.sha256 ? same : changed) += 1;
      // Erasing each match leaves the files that are gone from NEW. With a and b in OLD, and b and
      // c in NEW, c is added, b is erased and a remains as the one removed. A renamed file
      // therefore counts as one removed and one added.
      old_files.erase(it);
    }
  }
  std::uint64_t removed = old_files.size();

  // Chunks are matched by digest, whatever file they belong to, so content that moved to another
  // path is not counted as new.
  std::unordered_set<kvn::Sha256Digest, kvn::DigestHash> have;
  have.reserve(old_m->chunks.size());
  for (const kvn::ChunkRef& c : old_m->chunks) have.insert(c.sha256);
  std::uint64_t fresh = 0, fresh_stored = 0, fresh_bytes = 0;
  for (const kvn::ChunkRef& c : new_m->chunks) {
    if (have.contains(c.sha256)) continue;
    ++fresh;
    fresh_stored += c.stored;
    fresh_bytes += c.size;
  }
  // The full download is every chunk of NEW in stored form, the same measure as `fresh_stored`. If
  // NEW has chunks stored in 300 and 100 bytes and OLD holds the first, the download is 100
  // against 400.
  std::uint64_t full = stored_total(*new_m);
  std::cout << "from         " << old_m->package << " version " << old_m->version << " to version "
            << new_m->version << "\n"
            << "files        " << added << " added, " << removed << " removed, " << changed
            << " changed, " << same << " unchanged\n"
            << "chunks       " << fresh << " of " << new_m->chunks.size() << " new ("
            << human_bytes(fresh_bytes) << " of content)\n"
            << "download     " << human_bytes(fresh_stored) << " (" << fresh_stored
            << " bytes) over version " << old_m->version << ", against " << human_bytes(full)
            << " (" << full << " bytes) for a full download: " << percent(fresh_stored, full)
            << "\n";
  return kExitOk;
}

}  // namespace kst
