// The failures of the setup program. Each is a code, "I" and three digits: the text is what the
// player and support see, and its number is the exit code of the quiet modes. Every code the
// program produces is named below; the window's answer to each is look/failure.
#pragma once

#include <charconv>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn::installer {

class InstallCode {
 public:
  // Only from text known when the program is built, so that a code never outlives its text.
  consteval explicit InstallCode(std::string_view text) : text_(text) {}

  constexpr std::string_view text() const { return text_; }
  // The number after the "I"; 0 when it does not parse.
  int exit_code() const;

  bool operator==(const InstallCode&) const = default;

 private:
  std::string_view text_;
};

namespace codes {

// The folder text is not a usable install root: relative, too short, a forbidden character, or
// a "." or ".." component (or, on Windows, one of dots and spaces alone); or the release does
// not fit under it: its deepest path would be too long, or its drive's file system cannot hold
// one of its files (FAT32). Another folder is the player's remedy in every case, and so the
// window's answer: the folder screen again.
inline constexpr InstallCode kRootRefused{"I201"};
// An unsafe path: the root or an existing ancestor is a file or a link, or a folder that another
// account owns or may use to swap the installation for its own, or the folder of this account's
// state belongs to another account; or the place of an executable the driver installs is a
// folder or a link.
inline constexpr InstallCode kRootNotAFolder{"I202"};
// The existing root folder cannot be listed.
inline constexpr InstallCode kRootUnreadable{"I203"};
// The root folder holds entries and no marker of an installation there.
inline constexpr InstallCode kRootNotEmpty{"I204"};
// The root folder cannot be created, or the release library was denied access: the window
// offers to run again with administrator rights.
inline constexpr InstallCode kAccessDenied{"I205"};
// The installation marker cannot be written.
inline constexpr InstallCode kMarkerNotWritten{"I206"};
// Any release-library failure without a code of its own.
inline constexpr InstallCode kReleaseFailed{"I207"};
// The launcher package is installed but its launch executable cannot be resolved.
inline constexpr InstallCode kLaunchTargetUnknown{"I208"};
// The temporary copy of an executable cannot be prepared.
inline constexpr InstallCode kCopyNotPrepared{"I209"};
// The executable in the root cannot be replaced by its temporary copy.
inline constexpr InstallCode kCopyNotPlaced{"I210"};
// The path of the running setup program cannot be determined.
inline constexpr InstallCode kOwnPathUnknown{"I211"};
// The content server's base URL is refused by the release source.
inline constexpr InstallCode kContentUrlRefused{"I214"};
// The compiled-in trust roots are refused.
inline constexpr InstallCode kTrustRootsRefused{"I215"};
// The release source of a package cannot be set up.
inline constexpr InstallCode kSourceNotSetUp{"I216"};
// The installed launcher cannot be started.
inline constexpr InstallCode kLauncherNotStarted{"I217"};
// The removal script cannot be started.
inline constexpr InstallCode kRemovalNotStarted{"I218"};
// The registration script cannot be run or waited for.
inline constexpr InstallCode kRegistrationNotRun{"I219"};
// The registration script ended with a status other than 0.
inline constexpr InstallCode kRegistrationFailed{"I220"};
// The folder to uninstall holds no marker of an installation there.
inline constexpr InstallCode kNotAnInstallation{"I221"};
// A program of the installation is running, so it cannot be removed.
inline constexpr InstallCode kProductRunning{"I222"};
// The player stopped the install.
inline constexpr InstallCode kCancelled{"I225"};
// The content server could not be reached or the transfer failed.
inline constexpr InstallCode kNetworkFailed{"I226"};
// The install volume has not enough free space.
inline constexpr InstallCode kNoDiskSpace{"I227"};
// The installation is busy: its lock is held elsewhere or its files are in use; from the
// uninstaller also when it removed the installation only in part, files in use left behind.
inline constexpr InstallCode kInstallationBusy{"I228"};
// A release failed its signature, integrity, anti-rollback or expiry check.
inline constexpr InstallCode kReleaseRejected{"I229"};

}  // namespace codes

// Why a folder was refused beyond what its code says, for the message that names it: as an
// unsafe path (kRootNotAFolder) beyond a link or a file in the way, or as a root the release
// does not fit under (kRootRefused).
enum class UnsafeReason : std::uint8_t {
  None,
  // Another account owns the root or a folder above it, or may change it in a way that lets it
  // put its own files where the player's installation is.
  AnotherAccountsFolder,
  // The folder where this account's state key is kept belongs to another account: a run as root
  // with a player's profile, which would leave the player unable to install.
  AnotherAccountsState,
  // The game's deepest path would be too long under the root: `limit` is how many characters
  // the root's path may have.
  PathTooLong,
  // The root's drive cannot hold a file of the release: `folder` is its file system, `limit`
  // the largest file it holds in bytes.
  FileTooLarge,
};

struct UnsafeFolder {
  UnsafeReason reason = UnsafeReason::None;
  std::string folder;
  std::uint64_t limit = 0;
};

// The files an uninstall could not remove, held by a program, by their full paths.
struct FilesInUse {
  std::vector<std::string> paths;
};

// What an installer-level step ends with: success, or exactly one failure code (and, for a
// folder refused as unsafe, which one and why; for a removal left partial, what stayed).
class InstallResult {
 public:
  constexpr InstallResult() = default;
  constexpr InstallResult(InstallCode failure) : failure_(failure), ok_(false) {}  // NOLINT
  InstallResult(InstallCode failure, UnsafeFolder unsafe)
      : failure_(failure), ok_(false), unsafe_(std::move(unsafe)) {}
  InstallResult(InstallCode failure, FilesInUse in_use)
      : failure_(failure), ok_(false), in_use_(std::move(in_use)) {}
  static constexpr InstallResult success() { return {}; }

  constexpr bool ok() const { return ok_; }
  // The folder refused and why; reason None for every other failure.
  const UnsafeFolder& unsafe_folder() const { return unsafe_; }
  // The files a partial removal left; empty for every other result.
  const std::vector<std::string>& files_in_use() const { return in_use_.paths; }
  // The failure's code text; empty on success.
  constexpr std::string_view code() const { return ok_ ? std::string_view() : failure_.text(); }
  // What a quiet mode exits with: 0 on success, else the code's number.
  int exit_code() const { return ok_ ? 0 : failure_.exit_code(); }

  bool operator==(const InstallResult& other) const {
    return ok_ == other.ok_ && (ok_ || failure_ == other.failure_);
  }

 private:
  InstallCode failure_{""};
  bool ok_ = true;
  UnsafeFolder unsafe_;
  FilesInUse in_use_;
};

inline int InstallCode::exit_code() const {
  if (text_.size() < 2) return 0;
  std::string_view digits = text_.substr(1, 3);
  // A sign is accepted, but only one: from_chars itself knows no '+'.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  }
  int value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// For test failure messages: the code's text, or "success".
inline std::ostream& operator<<(std::ostream& out, const InstallCode& code) {
  return out << code.text();
}

inline std::ostream& operator<<(std::ostream& out, const InstallResult& result) {
  return out << (result.ok() ? std::string_view("success") : result.code());
}

}  // namespace kvn::installer
