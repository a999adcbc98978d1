/*
 * Builds errors from a kind, a message and, for some kinds, a detail, and turns them into the text
 * that is shown. An errno value is first sorted into flags, so that code handling a failure can
 * test not_found or already_exists instead of comparing numbers; io then carries that result as
 * the detail, and display appends its text.
 */
#include "error.h"

#include <cerrno>
#include <system_error>

#include "diag_codes.h"

namespace kvn {

OsError OsError::from_errno(int err) {
  OsError os;
  os.code = err;
  os.permission_denied = err == EACCES || err == EPERM;
  os.not_found = err == ENOENT;
  os.already_exists = err == EEXIST;
  // A lock held elsewhere gives EWOULDBLOCK or EAGAIN, writing to a running program ETXTBSY.
  os.sharing_violation = err == EWOULDBLOCK || err == EAGAIN || err == ETXTBSY;
#ifdef EDQUOT
  os.disk_full = err == ENOSPC || err == EDQUOT;
#else
  os.disk_full = err == ENOSPC;  // the C runtime of Windows knows no quota error
#endif
  os.text = std::generic_category().message(err);
  return os;
}

ReleaseError ReleaseError::io(std::string context_code, OsError os) {
  return {ErrorKind::Io, std::move(context_code), std::move(os)};
}

ReleaseError ReleaseError::rollback(std::uint32_t offered, std::uint32_t accepted,
                                    bool same_version) {
  // The message stays empty because display derives the code from the kind and same_version.
  return {ErrorKind::Rollback, {}, RollbackDetail{offered, accepted, same_version}};
}

ReleaseError ReleaseError::expired(std::int64_t not_after, std::int64_t now) {
  return {ErrorKind::Expired, {}, ExpiredDetail{not_after, now}};
}

ReleaseError ReleaseError::disk_space(std::uint64_t needed, std::uint64_t free) {
  return {ErrorKind::DiskSpace, {}, DiskSpaceDetail{needed, free}};
}

std::string ReleaseError::display() const {
  auto with = [this](std::string_view word) {
    std::string s(word);
    s += ": ";
    s += message_;
    return s;
  };
  switch (kind_) {
    // The context code takes the place of a kind word: code, colon, system text.
    case ErrorKind::Io: {
      std::string s = message_;
      s += ": ";
      s += os_error().text;
      return s;
    }
    case ErrorKind::Invalid: return with("invalid");
    case ErrorKind::Signature: return with("signature");
    case ErrorKind::Integrity: return with("integrity");
    case ErrorKind::Busy: return with("busy");
    case ErrorKind::Rollback:
      return same_version() ? diag::kRollbackSameVersion : diag::kRollbackToOlder;
    case ErrorKind::Expired: return diag::kReleaseExpired;
    case ErrorKind::Insecure: return with("insecure");
    case ErrorKind::Unsafe: return with("unsafe");
    case ErrorKind::Mismatch: return with("mismatch");
    case ErrorKind::Network: return with("network");
    case ErrorKind::NotFound: return with("not found");
    case ErrorKind::Unsupported: return with("unsupported");
    case ErrorKind::NotInstalled: return with("not installed");
    case ErrorKind::DiskSpace: return diag::kDiskSpaceShort;
    case ErrorKind::Cancelled: return diag::kCancelled;
  }
  // Without a default case above, compilers can warn about a kind that has no case; such a value
  // yields the bare message.
  return message_;
}

}  // namespace kvn
