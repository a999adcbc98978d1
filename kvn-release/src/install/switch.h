// Switching a package from its installed release to a new one. The new tree is laid out in
// packages/<package>/.stage-<tx> and renamed into place; the journal (install/journal.h) records
// each phase so that recover() can finish or undo a switch that a crash interrupted.
//
// Order of use, all under the root lock: recover (install/recover.h), find_installed, then for a
// new release begin_switch, commit_switch, and finish_switch on success or abort_switch on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "install/journal.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

struct SwitchTx {
  Journal journal;
  std::string stage;  // packages/<package>/.stage-<tx>
};

// Opens the transaction: checks the package name (Invalid diag::kPackageNameNotSlug), creates the
// package folder (Io diag::kPackageFolderNotMade) and writes the journal in phase "preparing".
Result<SwitchTx> begin_switch(const UpdateContext& ctx, std::string_view package,
                              std::optional<std::uint32_t> from, std::uint32_t to);

// Lays out the tree, stores the manifest and signature, and renames the tree into place; an
// existing folder of the same version is moved aside first (Busy diag::kVersionFolderHeld when it
// cannot be). After a failure the caller runs abort_switch.
Status commit_switch(const UpdateContext& ctx, SwitchTx& tx, ByteView manifest_bytes,
                     ByteView signature_bytes, const Manifest& manifest);

// Removes older versions and unreferenced objects, and closes the journal. Never fails.
// `manifest`, when given, is the release just switched to, which the cleanup then need not read
// back from the disk.
void finish_switch(const UpdateContext& ctx, SwitchTx& tx, const Manifest* manifest = nullptr);

// Puts back whatever the transaction changed and closes the journal. Never fails; the error
// that caused the abort is the one to report.
void abort_switch(const UpdateContext& ctx, const SwitchTx& tx);

}  // namespace kvn
