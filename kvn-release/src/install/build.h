// Building a release: every missing file object of a plan is assembled from its chunks,
// verified and published under objects/, batch by batch, with the chunks of each batch
// downloaded first.
#pragma once

#include "error.h"
#include "install/plan.h"
#include "manifest/manifest.h"
#include "update_context.h"

namespace kvn {

// Publishes every object of `plan.files`. Objects already published and chunk files already
// stored stay when it fails, so that the next build resumes where this one stopped.
Status build(const UpdateContext& ctx, const Manifest& manifest, const BuildPlan& plan);

}  // namespace kvn
