// Files for the release tool: bounded reads, atomic writes (temp + flush + rename), exclusive
// creation, and the UTF-8 <-> path conversions. Only standard C++ and std::filesystem are used
// here; the two operations that have no standard form (flushing a file to disk, creating a file
// that must not exist yet) live in file_platform_posix.cpp / file_platform_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

namespace kst {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text in the tool (messages, manifests); these convert at the edge.
fs::path path_from_utf8(std::string_view text);
std::string path_text(const fs::path& path);

// An I/O error naming the path: its display is "<path>: <system text>".
kvn::ReleaseError io_error(const fs::path& path, int err);
kvn::ReleaseError io_error(const fs::path& path, const std::error_code& ec);

// Reads a whole regular file. More than `limit` bytes is not read: the result then holds
// limit + 1 bytes, so the caller's own size rule reports the oversize document.
kvn::Result<kvn::Bytes> read_file_limited(const fs::path& path, std::uint64_t limit);

// Flushes a closed file's data to the disk (platform file). Errors are reported.
kvn::Status sync_file(const fs::path& path);

// Creates an empty file, owner-only where the system has modes (platform file). False when
// something already exists under that name; nothing is replaced.
kvn::Result<bool> create_file_exclusive(const fs::path& path);

// A random token for temporary names ("tmp-" + 16 hex digits).
std::string temp_token();

// Writes `data` to a sibling temporary file, flushes it to disk and renames it over `target`,
// creating the parent directories. A reader sees the old file or the new one, never a part.
kvn::Status write_file_atomic(const fs::path& target, kvn::ByteView data);

// Creates `target` with owner-only permissions and writes `data`; fails if it already exists.
kvn::Status write_file_exclusive_private(const fs::path& target, kvn::ByteView data);

// A file written in pieces to a temporary name and then published under its final name.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  kvn::Status open(const fs::path& temp_path);
  kvn::Status write(kvn::ByteView data);
  // Closes, flushes to disk and renames to `target` (replacing it).
  kvn::Status commit(const fs::path& target);
  // Closes and removes the temporary file (also done by the destructor when not committed).
  void discard();
  bool is_open() const { return out_.is_open(); }

 private:
  std::ofstream out_;
  fs::path temp_;
};

// An exclusive lock file (created with no-replace semantics, removed on release). A crash
// leaves it behind; the message then names it so that a person can remove it.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  std::expected<void, std::string> acquire(const fs::path& path);

 private:
  fs::path path_;
};

}  // namespace kst
