// The one error type of the release library. A failure is a kind plus a payload; most payloads
// are a nine-character diagnostic code ("D" and eight hex digits) naming the failure site.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kvn {

enum class ErrorKind {
  Io,
  Invalid,
  Signature,
  Integrity,
  Busy,
  Rollback,
  Expired,
  Insecure,
  Unsafe,
  Mismatch,
  Network,
  NotFound,
  Unsupported,
  NotInstalled,
  DiskSpace,
  Cancelled,
};

// An operating-system error as the platform layer saw it. `code` is errno on POSIX and the
// Windows error number on Windows; the two flags are what callers branch on, and `text` is the
// system's own wording, captured when the error was made so that display needs no system call.
struct OsError {
  int code = 0;
  bool permission_denied = false;
  bool not_found = false;
  bool already_exists = false;
  // Another handle keeps the file open or locked (Windows errors 32 and 33; a held flock).
  bool sharing_violation = false;
  // The volume is full, or the user's quota on it is used up (ENOSPC, EDQUOT; Windows'
  // disk-full errors and statuses): the player frees space, as for the check before a build.
  bool disk_full = false;
  // What stands at the path may not be used there, whatever the system would allow: no regular
  // file where one is read or locked (a FIFO, a device, a socket, a folder, a link where none is
  // followed), or a lock file of another account. Refused before a byte is read or written and
  // without waiting on it; the engine takes it for an unsafe path where it has the choice.
  bool unsafe_entry = false;
  std::string text;

  static OsError from_errno(int err);
};

// Declared before ReleaseError, whose defaulted comparison uses it. The text is not compared.
inline bool operator==(const OsError& x, const OsError& y) {
  return x.code == y.code && x.permission_denied == y.permission_denied &&
         x.not_found == y.not_found;
}

// What a Rollback refusal knows: the release offered and the one already accepted.
struct RollbackDetail {
  std::uint32_t offered = 0;
  std::uint32_t accepted = 0;
  bool same_version = false;  // the offered version is the accepted one, under another manifest
  bool operator==(const RollbackDetail&) const = default;
};

// What an Expired refusal knows, in seconds since 1970-01-01 UTC.
struct ExpiredDetail {
  std::int64_t not_after = 0;
  std::int64_t now = 0;  // the trusted clock the release was judged by
  bool operator==(const ExpiredDetail&) const = default;
};

// What a DiskSpace refusal knows: the bytes the installation needs and the bytes free.
struct DiskSpaceDetail {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  bool operator==(const DiskSpaceDetail&) const = default;
};

// What a refusal of the install root for a release knows: the limit the root or its volume
// breaks, for the message that tells the player what would fit.
struct RootLimitDetail {
  // A path too long: how many characters (UTF-16 units, as Windows counts) the root may have.
  // A file too large: the largest file the volume holds, in bytes.
  std::uint64_t limit = 0;
  std::string file_system;  // the volume's, for a file too large
  bool operator==(const RootLimitDetail&) const = default;
};

// The payload beyond the message, one alternative per kind that has one (Io, Rollback, Expired,
// DiskSpace, and the root limits of Invalid and Unsupported); every other kind holds nothing.
using ErrorDetail = std::variant<std::monostate, OsError, RollbackDetail, ExpiredDetail,
                                 DiskSpaceDetail, RootLimitDetail>;

class ReleaseError {
 public:
  static ReleaseError io(std::string context_code, OsError os);
  static ReleaseError invalid(std::string message) {
    return {ErrorKind::Invalid, std::move(message)};
  }
  static ReleaseError signature(std::string message) {
    return {ErrorKind::Signature, std::move(message)};
  }
  static ReleaseError integrity(std::string message) {
    return {ErrorKind::Integrity, std::move(message)};
  }
  static ReleaseError busy(std::string message) { return {ErrorKind::Busy, std::move(message)}; }
  static ReleaseError rollback(std::uint32_t offered, std::uint32_t accepted, bool same_version);
  static ReleaseError expired(std::int64_t not_after, std::int64_t now);
  static ReleaseError insecure(std::string message) {
    return {ErrorKind::Insecure, std::move(message)};
  }
  static ReleaseError unsafe(std::string message) {
    return {ErrorKind::Unsafe, std::move(message)};
  }
  static ReleaseError mismatch(std::string message) {
    return {ErrorKind::Mismatch, std::move(message)};
  }
  static ReleaseError network(std::string message) {
    return {ErrorKind::Network, std::move(message)};
  }
  static ReleaseError not_found(std::string message) {
    return {ErrorKind::NotFound, std::move(message)};
  }
  static ReleaseError unsupported(std::string message) {
    return {ErrorKind::Unsupported, std::move(message)};
  }
  static ReleaseError not_installed(std::string message) {
    return {ErrorKind::NotInstalled, std::move(message)};
  }
  static ReleaseError disk_space(std::uint64_t needed, std::uint64_t free);
  static ReleaseError cancelled() { return {ErrorKind::Cancelled, {}}; }
  // An Invalid (a path too long) or Unsupported (a file the volume cannot hold) refusal of the
  // root, with the limit broken.
  static ReleaseError root_limit(ErrorKind kind, std::string message, RootLimitDetail detail) {
    return {kind, std::move(message), std::move(detail)};
  }

  ErrorKind kind() const { return kind_; }
  // The diagnostic code or readable text; for Io the context code. Empty for kinds without one.
  const std::string& message() const { return message_; }
  const ErrorDetail& detail() const { return detail_; }

  // The detail of one kind; for any other kind a default one (all zero, no error text).
  const OsError& os_error() const { return detail_or<OsError>(); }
  const RollbackDetail& rollback_detail() const { return detail_or<RollbackDetail>(); }
  const ExpiredDetail& expired_detail() const { return detail_or<ExpiredDetail>(); }
  const DiskSpaceDetail& disk_space_detail() const { return detail_or<DiskSpaceDetail>(); }
  // Nothing unless the error is a refusal of the root with its limit.
  const RootLimitDetail* root_limit_detail() const {
    return std::get_if<RootLimitDetail>(&detail_);
  }

  std::uint32_t offered_version() const { return rollback_detail().offered; }
  std::uint32_t accepted_version() const { return rollback_detail().accepted; }
  bool same_version() const { return rollback_detail().same_version; }
  std::int64_t not_after() const { return expired_detail().not_after; }
  std::int64_t now() const { return expired_detail().now; }
  std::uint64_t bytes_needed() const { return disk_space_detail().needed; }
  std::uint64_t bytes_free() const { return disk_space_detail().free; }

  // The whole display text: the kind's word, ": " and the message, or a fixed code.
  std::string display() const;

  bool operator==(const ReleaseError&) const = default;

 private:
  ReleaseError(ErrorKind kind, std::string message, ErrorDetail detail = {})
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  template <class Detail>
  const Detail& detail_or() const {
    static const Detail none{};
    const Detail* d = std::get_if<Detail>(&detail_);
    return d != nullptr ? *d : none;
  }

  ErrorKind kind_;
  std::string message_;
  ErrorDetail detail_;
};

template <class T>
using Result = std::expected<T, ReleaseError>;
using Status = std::expected<void, ReleaseError>;

inline std::unexpected<ReleaseError> fail(ReleaseError e) {
  return std::unexpected(std::move(e));
}

}  // namespace kvn
