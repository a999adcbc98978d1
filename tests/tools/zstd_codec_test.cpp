// Capped decompression of stored manifests, with the release source's error codes.
#include "zstd_codec.h"

#include <gtest/gtest.h>

#include "manifest/manifest_codes.h"
#include "net/net_codes.h"

namespace kst {
namespace {

using namespace std::string_literals;

TEST(ZstdCodec, DecompressionIsCapped) {
  kvn::Bytes data(1000, 'a');
  kvn::Bytes packed = zstd_compress(data, 3);
  auto ok = zstd_decompress_capped(packed, 1000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, data);
  auto over = zstd_decompress_capped(packed, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "invalid: "s + kvn::diag::kManifestTooLarge);
  kvn::Bytes cut(packed.begin(), packed.end() - 3);
  auto truncated = zstd_decompress_capped(cut, 1000);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().display(), "integrity: "s + kvn::diag::kManifestZstdBroken);
  // Two frames one after the other decode to both contents, as the release source allows.
  kvn::Bytes two = packed;
  two.insert(two.end(), packed.begin(), packed.end());
  auto both = zstd_decompress_capped(two, 2000);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2000u);
}

}  // namespace
}  // namespace kst
