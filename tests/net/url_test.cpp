/*
 * Checks the parsing of base URLs and the joining of relative paths to them, purely as text and
 * without a network. Each result becomes one string, the normalised URL or the error's text, so
 * accepted and refused inputs can share a table. The exact code is compared, which also fixes
 * which check speaks first when an input breaks several rules.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "net/net_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

std::string parsed(std::string_view text) {
  auto u = parse_base_url(text);
  return u ? u->text() : u.error().display();
}

TEST(ReleaseUrlTest, ParseBaseUrl) {
  // Accepted URLs come back normalised: the host in lower case, a slash at the end, and the port
  // without leading zeros, so 00443 becomes 443. The scheme is compared exactly, so "HTTPS" is
  // refused. A host of 254 letters also breaks the label rule, but the total length is reported
  // first; 64 letters before ".com" fail only as a label.
  const std::pair<std::string, std::string> cases[] = {
      {"https://content.kestrune.invalid/", "https://content.kestrune.invalid/"},
      {"https://Content.Kestrune.INVALID", "https://content.kestrune.invalid/"},
      {"https://localhost:8443/dl", "https://localhost:8443/dl/"},
      {"https://cdn-1.example.org/a_b/c~d/", "https://cdn-1.example.org/a_b/c~d/"},
      {"https://h:65535/", "https://h:65535/"},
      {"https://h:00443/", "https://h:443/"},
      {"content.kestrune.invalid/", "insecure: "s + diag::kUrlNoScheme},
      {"http://content.kestrune.invalid/", "insecure: "s + diag::kUrlNotHttps},
      {"HTTPS://content.kestrune.invalid/", "insecure: "s + diag::kUrlNotHttps},
      {"https://h/?x", "insecure: "s + diag::kUrlCharacterForbidden},
      {"https://h/#x", "insecure: "s + diag::kUrlCharacterForbidden},
      {"https://h/%41", "insecure: "s + diag::kUrlCharacterForbidden},
      {"https://h\\x/", "insecure: "s + diag::kUrlCharacterForbidden},
      {"https:///path", "insecure: "s + diag::kUrlAuthorityInvalid},
      {"https://user@h/", "insecure: "s + diag::kUrlAuthorityInvalid},
      {"https://[::1]/", "insecure: "s + diag::kUrlAuthorityInvalid},
      {"https://h:0/", "insecure: "s + diag::kUrlPortInvalid},
      {"https://h:65536/", "insecure: "s + diag::kUrlPortInvalid},
      {"https://h:/", "insecure: "s + diag::kUrlPortInvalid},
      {"https://h:123456/", "insecure: "s + diag::kUrlPortInvalid},
      {"https://h:8x/", "insecure: "s + diag::kUrlPortInvalid},
      {"https://:443/", "insecure: "s + diag::kUrlHostLength},
      {"https://" + std::string(254, 'a') + "/", "insecure: "s + diag::kUrlHostLength},
      {"https://-h/", "insecure: "s + diag::kUrlHostLabelInvalid},
      {"https://h-/", "insecure: "s + diag::kUrlHostLabelInvalid},
      {"https://a..b/", "insecure: "s + diag::kUrlHostLabelInvalid},
      {"https://h_x/", "insecure: "s + diag::kUrlHostLabelInvalid},
      {"https://" + std::string(64, 'a') + ".com/", "insecure: "s + diag::kUrlHostLabelInvalid},
      {"https://127.0.0.1/", "insecure: "s + diag::kUrlHostNumeric},
      {"https://127.0.0.1:8443/", "insecure: "s + diag::kUrlHostNumeric},
      {"https://h//x/", "insecure: "s + diag::kUrlPathDoubleSlash},
      {"https://h/a//b/", "insecure: "s + diag::kUrlPathPartInvalid},
      {"https://h/a/../b/", "insecure: "s + diag::kUrlPathPartInvalid},
      {"https://h/a b/", "insecure: "s + diag::kUrlPathPartInvalid},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
  auto u = parse_base_url("https://localhost:8443/dl");
  // The parts come from the normalised form, so the path has the final slash that the input
  // lacked.
  EXPECT_EQ(u->host(), "localhost");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/dl/");
}

TEST(ReleaseUrlTest, Join) {
  const ReleaseUrl base = *parse_base_url("https://localhost:8443/dl/");
  auto joined = [&](std::string_view rel) {
    auto u = join(base, rel);
    return u ? u->text() : u.error().display();
  };
  // An empty relative path gives the base itself.
  EXPECT_EQ(joined(""), "https://localhost:8443/dl/");
  EXPECT_EQ(joined("update/"), "https://localhost:8443/dl/update/");
  EXPECT_EQ(joined("update/packs/ab/ab12.pack"), "https://localhost:8443/dl/update/packs/ab/ab12.pack");
  EXPECT_EQ(joined("a/"), "https://localhost:8443/dl/a/");
  // Every bad relative path gets the same code, even "a?b" and "a%20", whose characters have a
  // code of their own in a base URL.
  for (std::string_view bad : {"/a", "a//b", "..", "a/./b", "a b", "a?b", "a%20", "//", "/"}) {
    EXPECT_EQ(joined(bad), "insecure: "s + diag::kUrlPathPartInvalid) << bad;
  }
  // A part of 200 characters is the longest accepted; 201 is refused.
  EXPECT_EQ(joined(std::string(200, 'x')), "https://localhost:8443/dl/" + std::string(200, 'x'));
  EXPECT_EQ(joined(std::string(201, 'x')), "insecure: "s + diag::kUrlPathPartInvalid);

  // The joined URL names a file and does not end in a slash, so it cannot serve as a base:
  // appending "y" would give "x.jsony".
  const ReleaseUrl file = *join(base, "update/x.json");
  EXPECT_EQ(join(file, "y").error().display(), "insecure: "s + diag::kUrlBaseNoSlash);
}

}  // namespace
}  // namespace kvn
