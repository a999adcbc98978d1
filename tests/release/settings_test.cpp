/*
 * Checks that the built-in content address parses as a base URL ending in a slash and that the
 * root store holds PEM certificate text.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace kvn {
namespace {

TEST(SettingsTest, BuiltInContentServerAndRoots) {
  auto url = parse_base_url(settings::content_url());
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_TRUE(url->path().ends_with('/'));
  auto roots = settings::root_store();
  ASSERT_NE(roots, nullptr);
  EXPECT_NE(roots->pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace kvn
