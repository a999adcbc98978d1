// Free space on Windows: GetDiskFreeSpaceExW's bytes available to the caller, which honours
// disk quotas, asked of the nearest folder that exists.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <optional>

#include "free_space.h"
#include "platform/win32.h"

namespace kvn::host {
namespace {

// The folder above an absolute path, or nothing at the top: a drive root ("C:\", "\\?\C:\") or
// a share ("\\server\share") is the last folder asked.
std::optional<std::wstring> folder_above(std::wstring path) {
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  if (!path.empty() && path.back() == L':') return std::nullopt;  // was a drive root
  const std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos || cut < 2) return std::nullopt;
  std::wstring parent = path.substr(0, cut);
  if (parent.back() == L':') return parent + L'\\';
  // "\\server" or "\\?" alone names no folder.
  if (parent.starts_with(L"\\\\") && parent.find(L'\\', 2) == std::wstring::npos) {
    return std::nullopt;
  }
  return parent;
}

std::optional<std::wstring> absolute(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  DWORD written = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (written == 0 || written >= n) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

std::optional<std::uint64_t> free_space(const std::string& path) {
  auto wide = win32_path(path.empty() ? std::string(".") : path);
  if (!wide) return std::nullopt;
  std::optional<std::wstring> at = absolute(*wide);
  for (; at; at = folder_above(*at)) {
    const DWORD attributes = GetFileAttributesW(at->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    // The call wants a folder; a file is asked about through the folder holding it.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      at = folder_above(*at);
      if (!at) return std::nullopt;
    }
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(at->c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
  }
  return std::nullopt;
}

}  // namespace kvn::host
