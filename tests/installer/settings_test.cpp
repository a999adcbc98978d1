/*
 * Checks that the built-in content address parses to a path ending in a slash, that the root store
 * holds PEM certificates, and that the single trusted key is not the refused test key.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "net/url.h"
#include "trust.h"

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

TEST(TrustRootsTest, ShippedTrustRootsHoldOneProductionKey) {
  auto roots = settings::trust_roots();
  ASSERT_TRUE(roots) << roots.error().display();
  // Fatal on a mismatch, because the next checks index keys[0].
  ASSERT_EQ(roots->keys.size(), 1u);
  EXPECT_NE(roots->keys[0].key_id, kRefusedTestKeyId);
  EXPECT_FALSE(roots->keys[0].label.empty());
}

}  // namespace
}  // namespace kvn
