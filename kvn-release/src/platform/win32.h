// Where the library's UTF-8 texts and OsError meet Win32's UTF-16 and error numbers. Windows
// only; everything above the platform layer sees UTF-8 and OsError alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace kvn {

// An OsError for a Win32 error number (GetLastError), with the system's own text.
OsError os_error_from_win32(unsigned long code);

// The failure of a Win32 call: with `code`, or with the calling thread's last error, which must
// be taken before any other call can change it.
std::unexpected<OsError> win32_fail(unsigned long code);
std::unexpected<OsError> win32_fail();
// The failure of a native call, from its NTSTATUS.
std::unexpected<OsError> nt_fail(long status);

// A kernel handle, closed when it goes out of scope. Win32 says "no handle" in two ways (null
// from most calls, INVALID_HANDLE_VALUE from the file calls); both count as none here.
class OwnedHandle {
 public:
  explicit OwnedHandle(void* h = nullptr) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  void* get() const { return h_; }
  bool valid() const;
  // Gives up the handle without closing it.
  void* release() { return std::exchange(h_, nullptr); }
  // Closes the handle held, if any, and holds `h`.
  void reset(void* h = nullptr);

 private:
  void* h_;
};

// UTF-8 to UTF-16 and back. Text that is not valid in its encoding fails with
// ERROR_NO_UNICODE_TRANSLATION rather than being changed into other text.
std::expected<std::wstring, OsError> wide_from_utf8(std::string_view text);
std::expected<std::string, OsError> utf8_from_wide(std::wstring_view text);

// A path for the W file calls: '/' becomes '\', and a path too long for the plain form is made
// absolute and given the "\\?\" prefix, so that deep install trees stay reachable. A NUL in the
// path fails with ERROR_INVALID_NAME.
std::expected<std::wstring, OsError> win32_path(std::string_view path);

// The security descriptor (self-relative) that a folder made or given Access::OwnerChanges gets:
// what the system is handed, for where it keeps no access list of its own to read back (wine).
std::expected<std::vector<unsigned char>, OsError> owner_changes_descriptor();

}  // namespace kvn
