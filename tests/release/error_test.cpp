#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvn {
namespace {

TEST(ReleaseErrorTest, DisplayTextIsKindWordAndMessage) {
  struct Case {
    ReleaseError error;
    const char* text;
  };
  const Case cases[] = {
      {ReleaseError::invalid("D41d7197c"), "invalid: D41d7197c"},
      {ReleaseError::signature("D8fde6b60"), "signature: D8fde6b60"},
      {ReleaseError::integrity("D8d819c2e"), "integrity: D8d819c2e"},
      {ReleaseError::busy("Ddf4b8f64"), "busy: Ddf4b8f64"},
      {ReleaseError::insecure("D883e576c"), "insecure: D883e576c"},
      {ReleaseError::unsafe("D03b3d11c"), "unsafe: D03b3d11c"},
      {ReleaseError::mismatch("Da805c5b2"), "mismatch: Da805c5b2"},
      {ReleaseError::network("D00000001"), "network: D00000001"},
      {ReleaseError::not_found("D00000002"), "not found: D00000002"},
      {ReleaseError::unsupported("D90d3e10a"), "unsupported: D90d3e10a"},
      {ReleaseError::not_installed("D00000003"), "not installed: D00000003"},
      {ReleaseError::rollback(5, 7, false), "Df511536b"},
      {ReleaseError::rollback(7, 7, true), "De555dba5"},
      {ReleaseError::expired(100, 200), "Dd41a97cd"},
      {ReleaseError::expired(-5, 0), "Dd41a97cd"},
      {ReleaseError::disk_space(10, 5), "D3c989012"},
      {ReleaseError::cancelled(), "D845df81c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ReleaseErrorTest, IoKeepsTheSystemErrorAndShowsItsText) {
  ReleaseError denied = ReleaseError::io("D1b70c9bb", OsError::from_errno(EACCES));
  EXPECT_EQ(denied.kind(), ErrorKind::Io);
  EXPECT_TRUE(denied.os_error().permission_denied);
  EXPECT_FALSE(denied.os_error().not_found);
  EXPECT_EQ(denied.os_error().code, EACCES);
  EXPECT_EQ(denied.display(), "D1b70c9bb: " + OsError::from_errno(EACCES).text);
  EXPECT_FALSE(OsError::from_errno(EACCES).text.empty());

  ReleaseError missing = ReleaseError::io("D1b70c9bb", OsError::from_errno(ENOENT));
  EXPECT_TRUE(missing.os_error().not_found);
  EXPECT_FALSE(missing.os_error().permission_denied);
}

TEST(ReleaseErrorTest, PayloadsAreReadFromTheValue) {
  ReleaseError r = ReleaseError::rollback(5, 7, false);
  EXPECT_EQ(r.offered_version(), 5u);
  EXPECT_EQ(r.accepted_version(), 7u);
  EXPECT_FALSE(r.same_version());
  ReleaseError e = ReleaseError::expired(-86400, 1700000000);
  EXPECT_EQ(e.not_after(), -86400);
  EXPECT_EQ(e.now(), 1700000000);
  ReleaseError d = ReleaseError::disk_space(1ull << 40, 12345);
  EXPECT_EQ(d.bytes_needed(), 1ull << 40);
  EXPECT_EQ(d.bytes_free(), 12345u);
}

}  // namespace
}  // namespace kvn
