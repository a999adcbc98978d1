#include "install/installed.h"

#include <future>

#include "install/layout.h"
#include "install/package_dirs.h"
#include "install/stored_manifest.h"
#include "trust.h"

namespace kvn {

std::optional<InstalledRelease> find_installed(const UpdateContext& ctx, std::string_view package,
                                               const ManifestExpectation& expectation) {
  if (!check_package_name(package)) return std::nullopt;
  auto versions = list_versions(*ctx.fs, ctx.root, package);
  if (!versions || versions->empty()) return std::nullopt;
  const std::uint32_t version = versions->back();

  auto docs = read_stored_manifest(ctx, package, version);
  if (!docs) return std::nullopt;
  // Without trust roots nothing can be shown to be ours.
  if (ctx.trust_roots == nullptr) return std::nullopt;
  // The signature check and the digest, each a pass over the whole manifest (tens of megabytes
  // for a game of many files), run on a thread of their own beside the reading of it; what was
  // read counts only once the signature holds.
  auto checked = std::async(std::launch::async, [&]() -> std::optional<Sha256Digest> {
    if (!verify_signature(*ctx.trust_roots, docs->manifest, docs->signature)) return std::nullopt;
    return sha256(docs->manifest);
  });
  auto manifest = parse_manifest(docs->manifest);
  const std::optional<Sha256Digest> digest = checked.get();
  if (!digest || !manifest) return std::nullopt;
  if (manifest->version != version) return std::nullopt;
  if (!check_manifest_identity(*manifest, expectation, package)) return std::nullopt;

  InstalledRelease out;
  out.package = std::string(package);
  out.version = version;
  out.manifest = std::move(*manifest);
  out.manifest_sha256 = *digest;
  out.manifest_bytes = std::move(docs->manifest);
  out.signature_bytes = std::move(docs->signature);
  out.dir = package_dir(ctx.root, package, version);
  return out;
}

}  // namespace kvn
