// The in-use query on Windows: a process snapshot, each process's image path, compared with the
// folder as given and with its final path (which sees through junctions).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "folder_in_use.h"
#include "platform/fs.h"
#include "platform/utf16.h"
#include "platform/win32.h"

namespace kvn::host {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The longest process image path read; longer ones are skipped.
constexpr DWORD kImagePathUnits = 1024;

std::string utf8_of(std::wstring_view text) {
  return utf8_from_utf16_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::optional<std::string> final_path_of(const std::string& path) {
  auto wide = win32_path(path);
  if (!wide) return std::nullopt;
  HANDLE opened = CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  Handle folder_handle(opened);
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(folder_handle.get(), buffer.data(),
                                        static_cast<DWORD>(buffer.size()), 0);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return utf8_of(buffer);
    }
    buffer.resize(n);  // n counts the terminator when the buffer was too small
  }
  return std::nullopt;
}

// The image path of a process, asked with the least access that tells it; nothing when it cannot
// be read, `refused` set when the system would not let this user open the process at all.
std::optional<std::string> image_path_of(DWORD process_id, bool& refused) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (process == nullptr) {
    refused = GetLastError() == ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  wchar_t buffer[kImagePathUnits];
  DWORD size = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer, &size)) return std::nullopt;
  return utf8_of(std::wstring_view(buffer, size));
}

// The path as given and, when it differs, its final path (through junctions), both normalized.
std::vector<std::string> spellings_of(const std::string& path) {
  std::vector<std::string> spellings{normalize_path_text(path)};
  if (auto final_path = final_path_of(path)) {
    std::string resolved = normalize_path_text(*final_path);
    if (resolved != spellings.front()) spellings.push_back(std::move(resolved));
  }
  return spellings;
}

// Whether `matches` holds for the normalized image path of some process in a snapshot. The
// image file names of the processes the system would not let this user open (access denied:
// elevated, or protected by a driver) go to `refused`; other processes that cannot be read
// (gone meanwhile) are skipped.
template <typename Match>
bool any_process_image(const Match& matches, std::vector<std::string>& refused) {
  HANDLE opened = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (opened == INVALID_HANDLE_VALUE) return false;
  Handle snapshot(opened);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    bool denied = false;
    auto image = image_path_of(entry.th32ProcessID, denied);
    if (!image) {
      if (denied) refused.push_back(utf8_of(entry.szExeFile));
      continue;
    }
    if (matches(normalize_path_text(*image))) return true;
  }
  return false;
}

}  // namespace

bool folder_in_use(const std::string& folder) {
  std::vector<std::string> prefixes = spellings_of(folder);
  // The separator keeps a folder "packages" from matching its sibling "packages2".
  for (auto& prefix : prefixes) prefix += '\\';
  std::vector<std::string> refused;
  if (any_process_image(
          [&](const std::string& image) {
            for (const auto& prefix : prefixes) {
              if (image.starts_with(prefix)) return true;
            }
            return false;
          },
          refused)) {
    return true;
  }
  // Where such a process runs from is hidden; that a program of its name lies in the folder is
  // what can be known, and a game kept running is worse than an uninstaller asked to wait.
  return holds_program_named(folder, refused);
}

bool program_in_use(const std::string& program) {
  const std::vector<std::string> files = spellings_of(program);
  std::vector<std::string> refused;
  if (any_process_image(
          [&](const std::string& image) {
            for (const auto& file : files) {
              if (image == file) return true;
            }
            return false;
          },
          refused)) {
    return true;
  }
  const std::string_view name = name_of(program);
  return std::any_of(refused.begin(), refused.end(),
                     [&](const std::string& n) { return same_name(n, name); });
}

}  // namespace kvn::host
