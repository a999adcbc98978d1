/*
 * Stores a manifest with its signature as one sealed file per package and version, and reads both
 * back. Reading tells a missing file from an unreadable one, and the decoder is also given damaged
 * unsealed bytes directly.
 */
#include "install/stored_manifest.h"

#include <gtest/gtest.h>

#include "install/install_codes.h"
#include "install/layout.h"
#include "temp_dir.h"
#include "test_hooks.h"

namespace kvn {
namespace {

using namespace std::string_literals;

TEST(StoredManifestTest, RoundTripAndDamage) {
  test::TempDir root;
  test::TestContext t(root.path());
  // The line break at the end matters: both documents must come back byte for byte.
  const std::string manifest = "{\"a\": 1}\n";
  const std::string signature = "{\"format\": \"x\"}";
  ASSERT_TRUE(write_stored_manifest(t.ctx, "game", 7, as_bytes(manifest), as_bytes(signature)));
  auto docs = read_stored_manifest(t.ctx, "game", 7);
  ASSERT_TRUE(docs);
  EXPECT_EQ(as_text(docs->manifest), manifest);
  EXPECT_EQ(as_text(docs->signature), signature);
  EXPECT_EQ(read_stored_manifest(t.ctx, "game", 8).error(), StoredManifestProblem::Missing);

  // Sealed by someone else (no magic), or a signature part claiming 5000 bytes: unreadable.
  test::write_text(stored_manifest_path(root.path(), "game", 9), "plain bytes");
  EXPECT_EQ(read_stored_manifest(t.ctx, "game", 9).error(), StoredManifestProblem::Unreadable);
  Bytes plain = *encode_stored_manifest(as_bytes(manifest), as_bytes(signature));
  // The signature length is stored low byte first: 0x13 * 256 + 0x88 = 5000, far more than the
  // bytes that follow.
  plain[4] = 0x88;
  plain[5] = 0x13;  // 5000
  EXPECT_EQ(decode_stored_manifest(plain).error().display(),
            "invalid: "s + diag::kStoredManifestMalformed);
  // Four bytes end just where that length would begin.
  EXPECT_EQ(decode_stored_manifest(as_bytes("SUM1")).error().display(),
            "invalid: "s + diag::kStoredManifestMalformed);
  Bytes broken = *encode_stored_manifest(as_bytes(manifest), as_bytes(signature));
  // A cut-off tail must fail, not give a shortened document.
  broken.resize(broken.size() - 3);
  EXPECT_FALSE(decode_stored_manifest(broken));
}

}  // namespace
}  // namespace kvn
