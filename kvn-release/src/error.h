// The one error type of the release library. A failure is a kind plus a payload; most payloads
// are a nine-character diagnostic code ("D" and eight hex digits) naming the failure site.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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
  std::string text;

  static OsError from_errno(int err);
};

// Declared before ReleaseError, whose defaulted comparison uses it. The text is not compared.
inline bool operator==(const OsError& x, const OsError& y) {
  return x.code == y.code && x.permission_denied == y.permission_denied &&
         x.not_found == y.not_found;
}

class ReleaseError {
 public:
  static ReleaseError io(std::string context_code, OsError os);
  static ReleaseError invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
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
  static ReleaseError unsafe(std::string message) { return {ErrorKind::Unsafe, std::move(message)}; }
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

  ErrorKind kind() const { return kind_; }
  // The diagnostic code or readable text; for Io the context code. Empty for kinds without one.
  const std::string& message() const { return message_; }
  const OsError& os_error() const { return os_; }

  std::uint32_t offered_version() const { return a_; }
  std::uint32_t accepted_version() const { return static_cast<std::uint32_t>(b_); }
  bool same_version() const { return flag_; }
  std::int64_t not_after() const { return static_cast<std::int64_t>(a_); }
  std::int64_t now() const { return static_cast<std::int64_t>(b_); }
  std::uint64_t bytes_needed() const { return a_; }
  std::uint64_t bytes_free() const { return b_; }

  // The whole display text: the kind's word, ": " and the message, or a fixed code.
  std::string display() const;

  bool operator==(const ReleaseError&) const = default;

 private:
  ReleaseError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  OsError os_;
  // Numeric payload of Rollback, Expired and DiskSpace; which is which depends on the kind.
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  bool flag_ = false;
};

template <class T>
using Result = std::expected<T, ReleaseError>;
using Status = std::expected<void, ReleaseError>;

inline std::unexpected<ReleaseError> fail(ReleaseError e) { return std::unexpected(std::move(e)); }

}  // namespace kvn
