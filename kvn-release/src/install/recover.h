// Resolving a switch that a crash interrupted, at the start of every operation under the root
// lock: the journal's phase, and whether the new version stands whole, decide whether the new
// tree is kept (roll forward) or the old state is put back (roll back).
#pragma once

#include "install/journal.h"
#include "update_context.h"

namespace kvn {

// Finishes or undoes the transaction the journal records, if any, then sweeps the root.
// Never fails; an unreadable or invalid journal is thrown away without touching packages/.
void recover(const UpdateContext& ctx);

// The roll back of a switch, journal left alone: the version folder moved aside comes back,
// the staging folder goes, and the stored manifest goes when its version folder is missing.
void undo_switch(const UpdateContext& ctx, const Journal& journal);

}  // namespace kvn
