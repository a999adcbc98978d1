/*
 * Gives engine tests host hooks with predictable answers and a context wired to them. Sealing
 * prepends four magic bytes and unsealing checks and strips them, so 3 plain bytes become 7 and
 * come back as 3. The context points at hooks held beside it, so a TestContext must outlive
 * whatever uses its ctx.
 */
#include "test_hooks.h"

#include <cstring>

#include "diag_codes.h"

namespace kvn::test {

Result<Bytes> TestSealer::protect(ByteView plain) {
  if (plain.size() > 64ull * 1024 * 1024) {
    return fail(ReleaseError::invalid(diag::kSealInputTooLarge));
  }
  Bytes out = to_bytes("SUD1");
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Result<Bytes> TestSealer::unprotect(ByteView sealed) {
  // The size test comes first, so memcmp never reads past a short input.
  if (sealed.size() < 4 || std::memcmp(sealed.data(), "SUD1", 4) != 0) {
    return fail(ReleaseError::invalid(diag::kNotSealed));
  }
  return Bytes(sealed.begin() + 4, sealed.end());
}

bool TestInUse::folder_in_use(const std::string& folder) {
  return busy.contains(folder);
}

void EventLog::add(const ProgressEvent& e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
}

std::vector<ProgressEvent> EventLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

TestContext::TestContext(std::string root, const TrustRoots* roots) {
  ctx.root = std::move(root);
  ctx.product = "kestrune-client";
  ctx.platform = "windows-x64";
  ctx.channel = "stable";
  ctx.updater_version = 29;
  ctx.trust_roots = roots;
  ctx.clock = &clock;
  ctx.sealer = &sealer;
  ctx.free_space = &free_space;
  ctx.in_use = &in_use;
  ctx.cancel = &cancel;
  ctx.progress = [this](const ProgressEvent& e) { log.add(e); };
}

}  // namespace kvn::test
