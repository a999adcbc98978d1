#include "install/switch.h"

#include "install/cleanup.h"
#include "install/fileops.h"
#include "install/install_codes.h"
#include "install/layout.h"
#include "install/materialize.h"
#include "install/recover.h"
#include "install/stored_manifest.h"

namespace kvn {

Result<SwitchTx> begin_switch(const UpdateContext& ctx, std::string_view package,
                              std::optional<std::uint32_t> from, std::uint32_t to) {
  if (auto s = check_package_name(package); !s) return fail(std::move(s.error()));
  if (auto s = create_directories(*ctx.fs, packages_dir(ctx.root, package)); !s) {
    return fail(ReleaseError::io(diag::kPackageFolderNotMade, s.error()));
  }
  SwitchTx tx;
  tx.journal = Journal{next_token(), std::string(package), from, to, JournalPhase::Preparing};
  tx.stage = stage_dir(ctx.root, package, tx.journal.tx);
  if (auto s = write_journal(ctx, tx.journal); !s) return fail(std::move(s.error()));
  return tx;
}

Status commit_switch(const UpdateContext& ctx, SwitchTx& tx, ByteView manifest_bytes,
                     ByteView signature_bytes, const Manifest& manifest) {
  FileSystem& fs = *ctx.fs;
  Journal& journal = tx.journal;
  if (auto placed = materialize(ctx, manifest, tx.stage); !placed) {
    return fail(std::move(placed.error()));
  }
  if (auto s =
          write_stored_manifest(ctx, journal.package, journal.to, manifest_bytes, signature_bytes);
      !s) {
    return s;
  }
  // The folders that lead to the stored manifest and to the new tree may be new themselves
  // (state/manifests, packages/<package>, packages, and the root's entries for them): they must
  // be as durable as what they hold before the journal relies on it.
  struct Leading {
    std::string dir;
    const char* code;
  };
  for (const Leading& leading :
       {Leading{state_dir(ctx.root), diag::kAtomicFolderNotMade},
        Leading{parent_of(packages_dir(ctx.root, journal.package)), diag::kPackageFolderNotMade},
        Leading{ctx.root, diag::kPackageFolderNotMade}}) {
    if (auto synced = fs.sync_directory(leading.dir); !synced) {
      return fail(ReleaseError::io(leading.code, synced.error()));
    }
  }
  journal.phase = JournalPhase::Switching;
  if (auto s = write_journal(ctx, journal); !s) return s;

  ctx.report(Switching{});
  if (ctx.cancelled()) return fail(ReleaseError::cancelled());

  const std::string target = package_dir(ctx.root, journal.package, journal.to);
  const std::string trash = trash_dir(ctx.root, journal.package, journal.to, journal.tx);
  auto there = fs.lookup(target, /*follow_links=*/false);
  // When the lookup itself fails the folder may well be there: try to move it aside.
  const bool occupied = !there || there->kind != FileKind::Missing;
  if (occupied && !rename_with_retry(fs, target, trash)) {
    return fail(ReleaseError::busy(diag::kVersionFolderHeld));
  }
  if (auto moved = rename_with_retry(fs, tx.stage, target); !moved) {
    if (occupied) (void)rename_with_retry(fs, trash, target);
    return fail(ReleaseError::io(diag::kNewTreeNotMoved, moved.error()));
  }
  // The renames are the commit point; they must reach the disk before the journal says so. When
  // they cannot be made durable the switch has not happened: the renames are taken back, so that
  // the abort finds the old tree where it was (what the disk holds meanwhile is what the
  // journal, still "switching", lets recovery resolve either way).
  if (auto synced = fs.sync_directory(packages_dir(ctx.root, journal.package)); !synced) {
    (void)rename_with_retry(fs, target, tx.stage);
    if (occupied) (void)rename_with_retry(fs, trash, target);
    return fail(ReleaseError::io(diag::kNewTreeNotMoved, synced.error()));
  }

  journal.phase = JournalPhase::Switched;
  (void)write_journal(ctx, journal);
  return {};
}

void finish_switch(const UpdateContext& ctx, SwitchTx& tx, const Manifest* manifest) {
  tx.journal.phase = JournalPhase::Cleaning;
  (void)write_journal(ctx, tx.journal);
  cleanup_versions(ctx, tx.journal.package, tx.journal.to, ctx.in_use, manifest);
  (void)ctx.fs->remove_file(journal_path(ctx.root));
}

void abort_switch(const UpdateContext& ctx, const SwitchTx& tx) {
  undo_switch(ctx, tx.journal);
  (void)ctx.fs->remove_file(journal_path(ctx.root));
}

}  // namespace kvn
