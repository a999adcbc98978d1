#include "install/recover.h"

#include "install/cleanup.h"
#include "install/fileops.h"
#include "install/layout.h"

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

void roll_forward(const UpdateContext& ctx, const Journal& journal) {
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
        roll_forward(ctx, *journal);
        break;
      case JournalPhase::Switching:
        // The staging folder is gone and the target there only after the final rename.
        if (missing(fs, stage) && exists(fs, target)) {
          roll_forward(ctx, *journal);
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
