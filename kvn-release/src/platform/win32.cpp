/*
 * Carries errors, handles and text across the Win32 boundary. Error codes and NT statuses become
 * OsError values, whose flags can be tested without knowing the code and whose text is the
 * system's own wording. Paths go from UTF-8 to UTF-16 through win32_path, which adds the "\\?\"
 * form once they are long. Both text conversions are strict: malformed input is an error and is
 * not altered to fit.
 */
#define WIN32_LEAN_AND_MEAN
#include "platform/win32.h"

#include <windows.h>
#include <winternl.h>

#include <limits>

namespace kvn {

std::unexpected<OsError> win32_fail(unsigned long code) {
  return std::unexpected(os_error_from_win32(code));
}

// Call it straight after the failed call: the last error is kept per thread and a later API call
// may overwrite it.
std::unexpected<OsError> win32_fail() {
  return win32_fail(GetLastError());
}

// Win32 marks a missing handle in two ways: CreateFileW fails with INVALID_HANDLE_VALUE,
// CreateEventW with null. Both count as empty here and are not passed to CloseHandle.
bool OwnedHandle::valid() const {
  return h_ != nullptr && h_ != INVALID_HANDLE_VALUE;
}

// The old handle is closed before h is taken over, so h must not be the one already held.
void OwnedHandle::reset(void* h) {
  if (valid()) CloseHandle(h_);
  h_ = h;
}

namespace {

// The system's wording for `code`, without the line break FormatMessageW ends it with.
std::string message_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast; LocalFree gives it back. IGNORE_INSERTS leaves marks such as %1 as
  // written, since no arguments are passed to fill them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  auto utf8 = utf8_from_wide(text);
  // A code the system has no message for leaves the text empty, and the number is shown in its
  // place.
  if (text.empty() || !utf8) return "Windows error " + std::to_string(code);
  return *utf8;
}

// Paths from this length on need the "\\?\" form: CreateDirectoryW stops at MAX_PATH - 12.
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

bool has_prefix(const std::wstring& s, std::wstring_view prefix) {
  return std::wstring_view(s).starts_with(prefix);
}

// The full-disk answers: of the volume (ERROR_HANDLE_DISK_FULL is what a write through a handle
// gives), of the user's quota on it, and the kernel's statuses for both, which a call that
// hands its status over as it stands gives instead.
constexpr unsigned long kErrorDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, not in mingw
constexpr unsigned long kStatusDiskFull = 0xC000007F;
constexpr unsigned long kStatusDiskQuotaExceeded = 0xC0000044;

bool means_disk_full(unsigned long code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == kErrorDiskQuotaExceeded || code == kStatusDiskFull ||
         code == kStatusDiskQuotaExceeded;
}

}  // namespace

OsError os_error_from_win32(unsigned long code) {
  OsError os;
  os.code = static_cast<int>(code);
  os.permission_denied = code == ERROR_ACCESS_DENIED;
  os.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  os.already_exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  os.sharing_violation = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  os.disk_full = means_disk_full(code);
  os.text = message_text(code);
  return os;
}

std::unexpected<OsError> nt_fail(long status) {
  const auto code = static_cast<unsigned long>(status);
  OsError os = os_error_from_win32(RtlNtStatusToDosError(status));
  // The raw status is tested as well as the translated code, so a full disk is still seen if the
  // translation yields some other error.
  os.disk_full = os.disk_full || means_disk_full(code);
  return std::unexpected(std::move(os));
}

std::expected<std::wstring, OsError> wide_from_utf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  // The API takes lengths as int, so a longer text is refused before the cast could change its
  // size.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return win32_fail(ERROR_FILENAME_EXCED_RANGE);
  }
  int size = static_cast<int>(text.size());
  // The first call only measures and the second fills the buffer. The length is passed explicitly,
  // so no terminating null is counted in n.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return win32_fail(ERROR_NO_UNICODE_TRANSLATION);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n) != n) {
    return win32_fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return out;
}

std::expected<std::string, OsError> utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return win32_fail(ERROR_FILENAME_EXCED_RANGE);
  }
  int size = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return win32_fail(ERROR_NO_UNICODE_TRANSLATION);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n, nullptr,
                          nullptr) != n) {
    return win32_fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return out;
}

std::expected<std::wstring, OsError> win32_path(std::string_view path) {
  // The wide calls stop at the first null, so a path holding one would name a different, shorter
  // path.
  if (path.find('\0') != std::string_view::npos) return win32_fail(ERROR_INVALID_NAME);
  auto wide = wide_from_utf8(path);
  if (!wide) return wide;
  std::wstring& p = *wide;
  // Done before the prefix tests so that "//?/" is recognised too, and because "\\?\" paths do not
  // take '/' as a separator.
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.size() < kPlainPathLimit || has_prefix(p, L"\\\\?\\") || has_prefix(p, L"\\\\.\\")) {
    return wide;
  }
  // The "\\?\" form is taken as it stands, so "." and ".." must be resolved first.
  DWORD need = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (need == 0) return win32_fail(GetLastError());
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(p.c_str(), need, full.data(), nullptr);
  // need counts the terminating null and got does not: for 300 units they are 301 and 300. got
  // reaching need means the result grew between the calls, as when the current folder changes.
  if (got == 0 || got >= need) return win32_fail(got == 0 ? GetLastError() : ERROR_INVALID_NAME);
  full.resize(got);
  // The two leading backslashes give way to the UNC form: "\\srv\data\x" becomes
  // "\\?\UNC\srv\data\x".
  if (has_prefix(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 2 && full[1] == L':') return L"\\\\?\\" + full;
  return full;
}

}  // namespace kvn
