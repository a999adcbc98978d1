/*
 * Turns command-line options into the values a release is checked against, and judges how long a
 * release stays valid. expectation_from and lifetime_from start from defaults and replace only
 * what an option names. check_lifetime then applies the resulting Lifetime to a notAfter text,
 * with the clock value passed in by its caller.
 */
#include "expectation.h"

#include <chrono>

#include "host/installer_identity.h"
#include "manifest/timestamp.h"

namespace kst {

ToolResult<kvn::ManifestExpectation> expectation_from(const Args& args, std::string channel) {
  kvn::ManifestExpectation e{std::string(kvn::host::kInstallerProduct),
                             std::string(kvn::host::kInstallerPlatform), std::move(channel),
                             kvn::host::kInstallerUpdaterVersion};
  if (auto v = args.value("product")) e.product = *v;
  if (auto v = args.value("platform")) e.platform = *v;
  if (auto v = args.value("updater-version")) {
    auto n = parse_u32(*v);
    if (!n || *n == 0)
      return std::unexpected(ToolError::usage("--updater-version must be a number from 1"));
    e.updater_version = *n;
  }
  return e;
}

ToolResult<Lifetime> lifetime_from(const Args& args) {
  Lifetime l;
  if (auto v = args.value("min-validity")) {
    auto hours = parse_u32(*v);
    // The cap is 876000 hours, or 3153600000 seconds, which is why the product below is computed
    // in 64 bits. 0 is accepted and leaves only the expiry test.
    if (!hours || *hours > 24 * 36500)
      return std::unexpected(ToolError::usage("--min-validity takes hours"));
    l.min_validity = std::int64_t{*hours} * 3600;
  }
  l.allow_expired = args.has("allow-expired");
  return l;
}

ToolResult<void> check_lifetime(std::string_view not_after, const Lifetime& l, std::int64_t now) {
  if (l.allow_expired) return {};
  auto end = kvn::parse_timestamp(not_after);
  if (!end)
    return std::unexpected(
        ToolError::failed("notAfter " + std::string(not_after) + " is not a time"));
  if (*end < now) {
    return std::unexpected(ToolError::failed("the release expired at " + std::string(not_after) +
                                             "; every installer refuses it"));
  }
  // The hours shown are rounded down: with 86399 s left and a margin of 86400 s, the text says 23
  // h from now and 24 h needed.
  if (*end - now < l.min_validity) {
    return std::unexpected(ToolError::failed(
        "the release expires at " + std::string(not_after) + ", " +
        std::to_string((*end - now) / 3600) + " h from now; at least " +
        std::to_string(l.min_validity / 3600) + " h are needed (--min-validity HOURS)"));
  }
  return {};
}

std::int64_t real_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kst
