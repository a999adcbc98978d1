#include "install/recover.h"

#include "install/cleanup.h"
#include "install/fileops.h"
#include "install/layout.h"
#include "install/record.h"
#include "install/stored_manifest.h"
#include "manifest/manifest.h"

namespace kvn {
namespace {

bool exists(FileSystem& fs, const std::string& path) {
  auto info = fs.lookup(path, false);
  return info && info->kind != FileKind::Missing;
}

bool missing(FileSystem& fs, const std::string& path) {
  auto info = fs.lookup(path, false);
  return info && info->kind == FileKind::Missing;
}

// The new version as the journal found it, when it stands whole: its folder is there (a
// folder, no link) and its stored manifest reads, unseals and names this package and version.
// Both were made durable before the journal said "switching", and the folder's rename before
// "switched"; only a flush that failed unseen lets a power cut take either back, and a version
// without them is none that cleanup may leave as the only one. Files missing inside a whole
// version are repair's to put back from the objects, which rolling forward onto it keeps.
std::optional<Manifest> whole_new_version(const UpdateContext& ctx, const Journal& journal,
                                          Bytes& manifest_bytes) {
  auto there = ctx.fs->lookup(package_dir(ctx.root, journal.package, journal.to), false);
  if (!there || there->kind != FileKind::Directory) return std::nullopt;
  auto stored = read_stored_manifest(ctx, journal.package, journal.to);
  if (!stored) return std::nullopt;
  auto manifest = parse_manifest(stored->manifest);
  if (!manifest || manifest->package != journal.package || manifest->version != journal.to) {
    return std::nullopt;
  }
  manifest_bytes = std::move(stored->manifest);
  return std::move(*manifest);
}

// The switched release was accepted when it was verified, but a crash between the switch and
// the record's write leaves the record behind it; once the older version is removed nothing
// else would remember that it was superseded. Raise the record from the stored manifest first.
void accept_switched(const UpdateContext& ctx, const Journal& journal, const Manifest& manifest,
                     const Bytes& manifest_bytes) {
  // A record that cannot be read now is left for the update, which stops on it.
  auto read = read_record(ctx);
  if (!read) return;
  const RecordFile before = std::move(*read);
  RecordFile record = before;
  accept(record, journal.package, journal.to, sha256(manifest_bytes), created_seconds(manifest));
  if (record != before) (void)write_record(ctx, record);
}

// Rolls forward onto the new version only when it is whole; else back to the old one, which
// the switch never touched (the new version's remains go, so that the old is the greatest).
void settle_switched(const UpdateContext& ctx, const Journal& journal) {
  Bytes manifest_bytes;
  auto manifest = whole_new_version(ctx, journal, manifest_bytes);
  if (!manifest) {
    remove_tree(*ctx.fs, package_dir(ctx.root, journal.package, journal.to));
    undo_switch(ctx, journal);
    return;
  }
  accept_switched(ctx, journal, *manifest, manifest_bytes);
  cleanup_versions(ctx, journal.package, journal.to, ctx.in_use);
}

}  // namespace

void undo_switch(const UpdateContext& ctx, const Journal& journal) {
  FileSystem& fs = *ctx.fs;
  const std::string target = package_dir(ctx.root, journal.package, journal.to);
  const std::string trash = trash_dir(ctx.root, journal.package, journal.to, journal.tx);
  if (exists(fs, trash) && missing(fs, target)) (void)rename_with_retry(fs, trash, target);
  remove_tree(fs, stage_dir(ctx.root, journal.package, journal.tx));
  if (missing(fs, target)) {
    (void)fs.remove_file(stored_manifest_path(ctx.root, journal.package, journal.to));
  }
}

void recover(const UpdateContext& ctx) {
  FileSystem& fs = *ctx.fs;
  const std::string path = journal_path(ctx.root);
  auto bytes = fs.read_file(path, kMaxJournalBytes);
  if (!bytes && bytes.error().not_found) {
    sweep(ctx);
    return;
  }
  std::optional<Journal> journal;
  if (bytes) journal = decode_journal(*bytes);
  if (journal) {
    const std::string target = package_dir(ctx.root, journal->package, journal->to);
    const std::string stage = stage_dir(ctx.root, journal->package, journal->tx);
    switch (journal->phase) {
      case JournalPhase::Switched:
      case JournalPhase::Cleaning:
        settle_switched(ctx, *journal);
        break;
      case JournalPhase::Switching:
        // The staging folder is gone and the target there only after the final rename.
        if (missing(fs, stage) && exists(fs, target)) {
          settle_switched(ctx, *journal);
        } else {
          undo_switch(ctx, *journal);
        }
        break;
      case JournalPhase::Preparing:
        undo_switch(ctx, *journal);
        break;
    }
  }
  (void)fs.remove_file(path);
  sweep(ctx);
}

}  // namespace kvn
