/*
 * Puts the packs in place first, flushes the folders that hold them, and then writes the
 * signature, the manifest and, if there is one, the pointer. Each path joins the returned list
 * once its own step has succeeded. The first failure ends the work with a refusal in place of the
 * list, and what was moved or written before it stays in the tree.
 */
#include "release_writer.h"

#include <algorithm>
#include <set>

#include "published_tree.h"
#include "zstd_codec.h"

namespace kst {
namespace {

// A path below OUT as the server names it: relative, with '/'.
std::string below_out(const fs::path& out, const fs::path& path) {
  std::string text = path_text(path.lexically_relative(out));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::expected<std::vector<std::string>, PublishRefusal> write_release(
    const fs::path& out, const std::vector<WrittenPack>& new_packs, const SignedRelease& release) {
  std::vector<std::string> written;
  PublishedTree tree(out);
  std::error_code ec;
  std::set<fs::path> pack_folders;
  for (const WrittenPack& p : new_packs) {
    fs::path target = pack_path(out, p.sha256);
    if (auto s = make_folders(target.parent_path()); !s) {
      return failed(kFilesRule, s.error().display());
    }
    // One there already (left by a publication that failed) may be no more durable than ours.
    pack_folders.insert(target.parent_path());
    // A missing pack, or one of another size, goes on to the rename. A skipped pack is not listed
    // as written, and its staged file is not moved.
    if (auto size = tree.pack_size(p.sha256); size && *size == p.size) continue;  // same bytes
    // A rename does not copy, so the staged file must lie on the same file system as OUT.
    fs::rename(p.staged, target, ec);
    if (ec) return failed(kFilesRule, io_error(target, ec).display());
    written.push_back(below_out(out, target));
  }
  // The packs' names must be durable before the manifest that names them is written.
  for (const fs::path& folder : pack_folders) {
    if (auto s = flush_folder(folder); !s) return failed(kFilesRule, s.error().display());
  }
  // The signature goes before the manifest, so a reader who finds a new manifest finds its
  // signature too.
  fs::path spath = signature_path(out, release.package, release.version);
  if (auto s = write_file_atomic(spath, kvn::as_bytes(release.signature)); !s) {
    return failed(kFilesRule, s.error().display(), {below_out(out, spath), {}, {}, {}, {}});
  }
  written.push_back(below_out(out, spath));
  fs::path mpath = manifest_path(out, release.package, release.version);
  kvn::Bytes packed = zstd_compress(release.manifest, kManifestLevel);
  if (auto s = write_file_atomic(mpath, packed); !s) {
    return failed(kFilesRule, s.error().display(), {below_out(out, mpath), {}, {}, {}, {}});
  }
  written.push_back(below_out(out, mpath));
  if (release.pointer) {
    fs::path ppath = pointer_path(out, release.package, release.channel);
    if (auto s = write_file_atomic(ppath, kvn::as_bytes(*release.pointer)); !s) {
      return failed(kFilesRule, s.error().display(),
                    {below_out(out, ppath),
                     {},
                     {},
                     {},
                     "everything else is written: finish with kst-release point"});
    }
    written.push_back(below_out(out, ppath));
  }
  return written;
}

}  // namespace kst
