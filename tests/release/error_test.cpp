/*
 * Pins down what a ReleaseError shows and what it hands back. Errors are built through factory
 * functions and read again through display() and the accessors. System failures come in through
 * OsError::from_errno, which turns an errno value into flags and a text that the Io kind carries
 * along.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "diag_codes.h"
#include "install/install_codes.h"
#include "manifest/manifest_codes.h"
#include "net/net_codes.h"
#include "test_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

TEST(ReleaseErrorTest, DisplayTextIsKindWordAndMessage) {
  struct Case {
    ReleaseError error;
    std::string text;
  };
  // Most rows expect a kind word, a colon and the diagnostic. Rollback, expired, disk space and
  // cancelled expect the diagnostic alone, so the numbers passed in must not leak into the text:
  // expired(100, 200) and expired(-5, 0) read the same.
  const Case cases[] = {
      {ReleaseError::invalid(diag::kManifestMalformed), "invalid: "s + diag::kManifestMalformed},
      {ReleaseError::signature(diag::kSignatureDoesNotVerify),
       "signature: "s + diag::kSignatureDoesNotVerify},
      {ReleaseError::integrity(diag::kChunkDigestMismatch),
       "integrity: "s + diag::kChunkDigestMismatch},
      {ReleaseError::busy(diag::kRootLocked), "busy: "s + diag::kRootLocked},
      {ReleaseError::insecure(diag::kUrlNoScheme), "insecure: "s + diag::kUrlNoScheme},
      {ReleaseError::unsafe(diag::kPathLengthOutOfRange),
       "unsafe: "s + diag::kPathLengthOutOfRange},
      {ReleaseError::mismatch(diag::kManifestDigestNotPointed),
       "mismatch: "s + diag::kManifestDigestNotPointed},
      {ReleaseError::network(test::kInjectedFailure), "network: "s + test::kInjectedFailure},
      {ReleaseError::not_found(diag::kStatusRefused), "not found: "s + diag::kStatusRefused},
      {ReleaseError::unsupported(diag::kManifestFormatWrong),
       "unsupported: "s + diag::kManifestFormatWrong},
      {ReleaseError::not_installed(diag::kNothingInstalled),
       "not installed: "s + diag::kNothingInstalled},
      {ReleaseError::rollback(5, 7, false), diag::kRollbackToOlder},
      {ReleaseError::rollback(7, 7, true), diag::kRollbackSameVersion},
      {ReleaseError::expired(100, 200), diag::kReleaseExpired},
      {ReleaseError::expired(-5, 0), diag::kReleaseExpired},
      {ReleaseError::disk_space(10, 5), diag::kDiskSpaceShort},
      {ReleaseError::cancelled(), diag::kCancelled},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ReleaseErrorTest, IoKeepsTheSystemErrorAndShowsItsText) {
  ReleaseError denied = ReleaseError::io(diag::kStateFolderNotMade, OsError::from_errno(EACCES));
  EXPECT_EQ(denied.kind(), ErrorKind::Io);
  EXPECT_TRUE(denied.os_error().permission_denied);
  EXPECT_FALSE(denied.os_error().not_found);
  EXPECT_EQ(denied.os_error().code, EACCES);
  // No kind word here: the text is the diagnostic, a colon and the system's own message. The next
  // check makes sure that message is not empty, which this comparison alone would let through.
  EXPECT_EQ(denied.display(), diag::kStateFolderNotMade + ": "s + OsError::from_errno(EACCES).text);
  EXPECT_FALSE(OsError::from_errno(EACCES).text.empty());

  ReleaseError missing = ReleaseError::io(diag::kStateFolderNotMade, OsError::from_errno(ENOENT));
  EXPECT_TRUE(missing.os_error().not_found);
  EXPECT_FALSE(missing.os_error().permission_denied);
}

TEST(ReleaseErrorTest, AFullDiskOrQuotaIsToldApart) {
  EXPECT_TRUE(OsError::from_errno(ENOSPC).disk_full);
#ifdef EDQUOT
  EXPECT_TRUE(OsError::from_errno(EDQUOT).disk_full);
#endif
  // Other failures must leave the flag unset, even EROFS, which also stops writes.
  for (int other : {EACCES, ENOENT, EIO, EROFS}) EXPECT_FALSE(OsError::from_errno(other).disk_full);
}

TEST(ReleaseErrorTest, PayloadsAreReadFromTheValue) {
  // The two versions differ, so accessors that swapped them would fail here.
  ReleaseError r = ReleaseError::rollback(5, 7, false);
  EXPECT_EQ(r.offered_version(), 5u);
  EXPECT_EQ(r.accepted_version(), 7u);
  EXPECT_FALSE(r.same_version());
  ReleaseError e = ReleaseError::expired(-86400, 1700000000);
  EXPECT_EQ(e.not_after(), -86400);
  EXPECT_EQ(e.now(), 1700000000);
  // 1 << 40 does not fit in 32 bits; a count cut to that width would come back as 0.
  ReleaseError d = ReleaseError::disk_space(1ull << 40, 12345);
  EXPECT_EQ(d.bytes_needed(), 1ull << 40);
  EXPECT_EQ(d.bytes_free(), 12345u);
}

}  // namespace
}  // namespace kvn
