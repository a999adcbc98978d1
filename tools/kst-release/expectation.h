// What the check commands compare a release with: the setup program's own identity (product,
// platform, updater version; win/installer_identity.h), unless options name other values for a
// host program built with other ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli.h"
#include "manifest/manifest.h"
#include "tool_error.h"

namespace kst {

// --product NAME, --platform NAME, --updater-version N.
inline constexpr OptionSpec kExpectationOptions[] = {
    {"product", true}, {"platform", true}, {"updater-version", true}};

// The expectation of an installer on `channel`; a usage error when an option is malformed.
ToolResult<kvn::ManifestExpectation> expectation_from(const Args& args, std::string channel);

// A release must still be valid this long after it is published or pointed at: installers
// refuse it once its notAfter has passed, and a day leaves time to notice and publish again.
inline constexpr std::int64_t kDefaultMinValiditySeconds = 24 * 3600;

// --min-validity HOURS (lowers or raises the margin), --allow-expired (test servers only: writes
// a release every installer refuses).
inline constexpr OptionSpec kLifetimeOptions[] = {{"min-validity", true}, {"allow-expired", false}};

struct Lifetime {
  std::int64_t min_validity = kDefaultMinValiditySeconds;
  bool allow_expired = false;
};
ToolResult<Lifetime> lifetime_from(const Args& args);

// Refuses a notAfter in the past, or closer to `now` (the real clock, never the release's
// creation time) than the margin; the text says which, for people.
ToolResult<void> check_lifetime(std::string_view not_after, const Lifetime& lifetime,
                                std::int64_t now);

// The real clock, in seconds since 1970.
std::int64_t real_now();

}  // namespace kst
