#include "net/url.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

std::string parsed(std::string_view text) {
  auto u = parse_base_url(text);
  return u ? u->text() : u.error().display();
}

TEST(ReleaseUrlTest, ParseBaseUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://content.kestrune.invalid/", "https://content.kestrune.invalid/"},
      {"https://Content.Kestrune.INVALID", "https://content.kestrune.invalid/"},
      {"https://localhost:8443/dl", "https://localhost:8443/dl/"},
      {"https://cdn-1.example.org/a_b/c~d/", "https://cdn-1.example.org/a_b/c~d/"},
      {"https://h:65535/", "https://h:65535/"},
      {"https://h:00443/", "https://h:443/"},
      {"content.kestrune.invalid/", "insecure: D883e576c"},
      {"http://content.kestrune.invalid/", "insecure: D83bf2373"},
      {"HTTPS://content.kestrune.invalid/", "insecure: D83bf2373"},
      {"https://h/?x", "insecure: D0b1cc267"},
      {"https://h/#x", "insecure: D0b1cc267"},
      {"https://h/%41", "insecure: D0b1cc267"},
      {"https://h\\x/", "insecure: D0b1cc267"},
      {"https:///path", "insecure: D606dd6d7"},
      {"https://user@h/", "insecure: D606dd6d7"},
      {"https://[::1]/", "insecure: D606dd6d7"},
      {"https://h:0/", "insecure: Df13efd9c"},
      {"https://h:65536/", "insecure: Df13efd9c"},
      {"https://h:/", "insecure: Df13efd9c"},
      {"https://h:123456/", "insecure: Df13efd9c"},
      {"https://h:8x/", "insecure: Df13efd9c"},
      {"https://:443/", "insecure: D309b518c"},
      {"https://" + std::string(254, 'a') + "/", "insecure: D309b518c"},
      {"https://-h/", "insecure: D7fb0bd58"},
      {"https://h-/", "insecure: D7fb0bd58"},
      {"https://a..b/", "insecure: D7fb0bd58"},
      {"https://h_x/", "insecure: D7fb0bd58"},
      {"https://" + std::string(64, 'a') + ".com/", "insecure: D7fb0bd58"},
      {"https://127.0.0.1/", "insecure: D420f1498"},
      {"https://127.0.0.1:8443/", "insecure: D420f1498"},
      {"https://h//x/", "insecure: Db9afdd74"},
      {"https://h/a//b/", "insecure: Da1e0b7f1"},
      {"https://h/a/../b/", "insecure: Da1e0b7f1"},
      {"https://h/a b/", "insecure: Da1e0b7f1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
  auto u = parse_base_url("https://localhost:8443/dl");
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
  EXPECT_EQ(joined(""), "https://localhost:8443/dl/");
  EXPECT_EQ(joined("update/"), "https://localhost:8443/dl/update/");
  EXPECT_EQ(joined("update/packs/ab/ab12.pack"), "https://localhost:8443/dl/update/packs/ab/ab12.pack");
  EXPECT_EQ(joined("a/"), "https://localhost:8443/dl/a/");
  for (std::string_view bad : {"/a", "a//b", "..", "a/./b", "a b", "a?b", "a%20", "//", "/"}) {
    EXPECT_EQ(joined(bad), "insecure: Da1e0b7f1") << bad;
  }
  EXPECT_EQ(joined(std::string(200, 'x')), "https://localhost:8443/dl/" + std::string(200, 'x'));
  EXPECT_EQ(joined(std::string(201, 'x')), "insecure: Da1e0b7f1");

  const ReleaseUrl file = *join(base, "update/x.json");
  EXPECT_EQ(join(file, "y").error().display(), "insecure: D1ecb1e79");
}

}  // namespace
}  // namespace kvn
