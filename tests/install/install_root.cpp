/*
 * Builds signed releases in memory and lays them out under a temporary root, so that a test can
 * start from a chosen state on disk. release() renders, parses and signs a manifest; install()
 * then writes the objects, the stored manifest and the version folder. The key that signs also
 * supplies the trust roots given to the context, so both sides of a signature check come from one
 * root. Failed setup throws.
 */
#include "install_root.h"

#include <filesystem>
#include <stdexcept>

#include "install/stored_manifest.h"

namespace kvn::test {
namespace stdfs = std::filesystem;

namespace {

TrustRoots roots_of(const SigningKey& key) {
  auto roots = parse_trust_roots(key.trust_line());
  if (!roots) throw std::runtime_error(roots.error().display());
  return *roots;
}

// Only the length is right: a 3-byte prefix with size 200 gives 203 bytes of 'k'. The bytes are
// not made to match f.sha256.
std::string content_of(const FileEntry& f) {
  return std::string(f.prefix.size() + f.size, 'k');
}

}  // namespace

// Members initialise in declaration order: key_ must come before roots_, and dir_ and roots_
// before hooks_, which gets the address of roots_.
InstallRoot::InstallRoot() : roots_(roots_of(key_)), hooks_(dir_.path(), &roots_) {}

SignedRelease InstallRoot::release(std::uint32_t version, std::string_view exe_tag) const {
  SignedRelease r;
  r.manifest = sample_manifest();
  r.manifest.version = version;
  r.manifest.release_id = "game-" + std::to_string(version);
  // The digest is of the tag, not of file content, so releases with equal tags share the
  // executable's object.
  r.manifest.files[0].sha256 = sha256(exe_tag);
  r.text = manifest_text(r.manifest);
  auto parsed = parse_manifest(as_bytes(r.text));  // decodes the prefixes
  if (!parsed) throw std::runtime_error(parsed.error().display());
  r.manifest = std::move(*parsed);
  r.signature = key_.signature_document(as_bytes(r.text));
  return r;
}

void InstallRoot::store_manifest(const SignedRelease& r) {
  auto s = write_stored_manifest(hooks_.ctx, "game", r.manifest.version, as_bytes(r.text),
                                 as_bytes(r.signature));
  if (!s) throw std::runtime_error(s.error().display());
}

std::string InstallRoot::object_of(const FileEntry& f) const {
  return object_path(root(), ObjectKey{f.sha256, static_cast<std::uint8_t>(f.prefix.size())});
}

void InstallRoot::put_objects(const Manifest& m) {
  for (const FileEntry& f : m.files) {
    std::string path = object_of(f);
    // Releases share objects, and one already there was left read-only, so it is kept.
    if (stdfs::exists(path)) continue;
    write_text(path, content_of(f));
    stdfs::permissions(
        path, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
  }
}

void InstallRoot::install(const SignedRelease& r) {
  put_objects(r.manifest);
  store_manifest(r);
  for (const FileEntry& f : r.manifest.files) {
    write_text(version_dir(r.manifest.version) + "/" + f.path.str(), content_of(f));
  }
}

std::set<std::string> InstallRoot::names(std::string_view relative) const {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir_ / relative, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::set<std::string> InstallRoot::paths_containing(std::string_view part) const {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root())) {
    std::string rel = stdfs::relative(e.path(), root()).generic_string();
    if (rel.find(part) != std::string::npos) out.insert(rel);
  }
  return out;
}

}  // namespace kvn::test
