// check-release: what a release engineer runs on the tree before it is uploaded. It reads the
// tree exactly as an installer reads the server (through kvn::ReleaseSource), so a release that
// passes here fails on the server only if the upload changed it.
#include <chrono>
#include <iostream>

#include "cli.h"
#include "commands.h"
#include "format.h"
#include "manifest/manifest.h"
#include "objects.h"
#include "published_tree.h"
#include "trust.h"

namespace kst {
namespace {

int refused(const std::string& text) {
  std::cout << text << "\n";
  return kExitFailed;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int cmd_check_release(CommandArgs argv) {
  static constexpr OptionSpec kSpecs[] = {{"trust", true}};
  constexpr std::string_view kCmd = "check-release";
  auto args = parse_args(argv, kSpecs);
  if (!args) return usage_error(kCmd, args.error());
  if (!args->has("trust")) return usage_error(kCmd, "--trust FILE is needed");
  if (args->positional.size() < 2 || args->positional.size() > 3) {
    return usage_error(kCmd, "OUT PACKAGE [CHANNEL] are needed");
  }
  fs::path out = path_from_utf8(args->positional[0]);
  const std::string& package = args->positional[1];
  std::string channel = args->positional.size() == 3 ? args->positional[2] : "stable";

  auto roots = read_trust_file(*args->value("trust"));
  if (!roots) return refused(roots.error().display());
  PublishedTree tree(out);
  auto target = tree.fetch_pointer(package, channel, std::chrono::seconds(20));
  if (!target) return refused(target.error().display());
  std::cout << "pointer   update/" << package << "/" << channel << ".json: version "
            << target->version << "\n";
  auto release = kvn::verify_release(tree, *roots, package, *target);
  if (!release) return refused(release.error().display());
  const kvn::Manifest& m = release->manifest;
  auto key = kvn::verify_signature(*roots, release->manifest_bytes, release->signature_bytes);
  std::cout << "manifest  " << kvn::to_hex(target->manifest_sha256) << ", signed by "
            << (key ? key->key_id : "?") << "\n";
  // What an installer on this channel checks next (its own product, platform and updater
  // version are the manifest's here), including the expiry.
  kvn::ManifestExpectation expect{m.product, m.platform, channel, UINT32_MAX};
  if (auto s = kvn::check_manifest_for(m, expect, package, now_seconds()); !s) {
    return refused(s.error().display());
  }

  for (std::size_t i = 0; i < m.packs.size(); ++i) {
    auto size = tree.pack_size(m.packs[i].sha256);
    if (!size) return refused(size.error().display());
    if (*size != m.packs[i].size) {
      return refused("pack " + kvn::to_hex(m.packs[i].sha256) + " holds " + std::to_string(*size) +
                     " bytes, the manifest says " + std::to_string(m.packs[i].size));
    }
  }

  std::vector<bool> decoded(m.chunks.size(), false);
  auto decode = [&](std::uint32_t n) -> kvn::Result<kvn::Bytes> {
    const kvn::ChunkRef& c = m.chunks[n];
    auto stored = tree.fetch_range(m.packs[c.pack].sha256, c.offset, c.stored);
    if (!stored) return stored;
    decoded[n] = true;
    return kvn::decode_chunk(c.codec, *stored, c.size, c.sha256);
  };
  std::uint64_t bytes = 0;
  for (const kvn::FileEntry& f : m.files) {
    kvn::Sha256Hasher hasher;
    std::uint64_t size = 0;
    for (std::uint32_t n : f.chunks) {
      auto chunk = decode(n);
      if (!chunk) return refused(chunk.error().display());
      hasher.update(*chunk);
      size += chunk->size();
    }
    if (size != f.size || std::move(hasher).finish() != f.sha256) {
      return refused("file " + f.path.str() + " does not assemble to its size and digest");
    }
    bytes += size;
  }
  for (std::uint32_t n = 0; n < m.chunks.size(); ++n) {
    if (decoded[n]) continue;
    auto chunk = decode(n);
    if (!chunk) return refused(chunk.error().display());
  }
  std::cout << "content   " << m.files.size() << " files (" << human_bytes(bytes) << ") from "
            << m.chunks.size() << " chunks in " << m.packs.size() << " packs: all verified\n";
  std::cout << "ok " << m.version << " " << m.chunks.size() << "\n";
  return kExitOk;
}

}  // namespace kst
