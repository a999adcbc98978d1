// file_holder.exe FOLDER READY STOP REPORT [SEED]: behaves as an on-access antivirus scanner of a
// Windows PC does. It watches FOLDER and everything below it, and opens each new file (a path
// with a creation time it has not held yet) as soon as the program that writes it lets it
// (scanners look at a file as it is closed), for reading and with only reading shared, so that
// until it lets go nobody may write, rename or delete it; it holds the file for a random time
// from 10 ms to 2 s, many files at once. READY is made once it watches; when STOP appears it
// lets every file go, writes to REPORT how many it held and the seed of its random times, and
// ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The shortest and longest hold: a scanner's look at a small file, and at a large program with
// a lookup in its vendor's cloud.
constexpr unsigned kShortestHoldMs = 10;
constexpr unsigned kLongestHoldMs = 2000;
// How long a new file is waited for while its writer keeps it open: the longest a setup program
// may write one file here.
constexpr auto kWriterWait = std::chrono::seconds(30);
// The pause between two looks at the folder, and between two tries to open a file being written.
constexpr DWORD kLookPauseMs = 1;

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void make_file(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

class Holder {
 public:
  explicit Holder(unsigned seed) : random_(seed) {}

  // Every file below `folder` not held yet is held, each on a thread of its own.
  void look(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        look(path);
        continue;
      }
      const std::wstring key = path + L"|" + std::to_wstring(found.ftCreationTime.dwLowDateTime) +
                               L"." + std::to_wstring(found.ftCreationTime.dwHighDateTime);
      if (!seen_.insert(key).second) continue;
      const unsigned hold_ms =
          std::uniform_int_distribution<unsigned>(kShortestHoldMs, kLongestHoldMs)(random_);
      holds_.emplace_back([this, path, hold_ms] { hold(path, hold_ms); });
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }

  // Lets every file go; how many were held.
  unsigned finish() {
    stopping_ = true;
    for (std::thread& t : holds_) t.join();
    return held_;
  }

 private:
  void hold(const std::wstring& path, unsigned hold_ms) {
    const auto until = std::chrono::steady_clock::now() + kWriterWait;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        ++held_;
        Sleep(hold_ms);
        CloseHandle(h);
        return;
      }
      const DWORD err = GetLastError();
      // Gone (renamed or deleted before the look came): its new name is another file.
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
      Sleep(kLookPauseMs);
    }
  }

  std::mt19937 random_;
  std::set<std::wstring> seen_;
  std::vector<std::thread> holds_;
  std::atomic<unsigned> held_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: file_holder FOLDER READY STOP REPORT [SEED]\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const std::wstring ready = argv[2];
  const std::wstring stop = argv[3];
  const std::wstring report = argv[4];
  const unsigned seed = argc == 6 ? static_cast<unsigned>(std::wcstoul(argv[5], nullptr, 10))
                                  : std::random_device{}();
  CreateDirectoryW(folder.c_str(), nullptr);
  Holder holder(seed);
  make_file(ready, "watching\n");
  while (!exists(stop)) {
    holder.look(folder);
    Sleep(kLookPauseMs);
  }
  const unsigned held = holder.finish();
  make_file(report, "held=" + std::to_string(held) + "\nseed=" + std::to_string(seed) + "\n");
  return 0;
}
