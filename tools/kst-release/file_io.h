// Files for the release tool: bounded reads, atomic writes (temp + flush + rename), exclusive
// creation, and the UTF-8 <-> path conversions. Every file call goes through the library's
// file-system interface (platform/fs.h), so that tests can make any of them fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "platform/fs.h"

namespace kst {

namespace fs = std::filesystem;

// The file system every call here goes through: the system's own unless a FileSystemScope has
// put another in its place.
kvn::FileSystem& file_system();

// Puts `fs` in place of the system's file system while it lives (tests: fault injection).
class FileSystemScope {
 public:
  explicit FileSystemScope(kvn::FileSystem& fs);
  ~FileSystemScope();
  FileSystemScope(const FileSystemScope&) = delete;
  FileSystemScope& operator=(const FileSystemScope&) = delete;

 private:
  kvn::FileSystem* previous_;
};

// Paths travel as UTF-8 text in the tool (messages, manifests); these convert at the edge.
fs::path path_from_utf8(std::string_view text);
std::string path_text(const fs::path& path);

// An I/O error naming the path: its display is "<path>: <system text>".
kvn::ReleaseError io_error(const fs::path& path, int err);
kvn::ReleaseError io_error(const fs::path& path, const std::error_code& ec);
kvn::ReleaseError io_error(const fs::path& path, kvn::OsError os);

// Reads a whole regular file. More than `limit` bytes is not read: the result then holds
// limit + 1 bytes, so the caller's own size rule reports the oversize document.
kvn::Result<kvn::Bytes> read_file_limited(const fs::path& path, std::uint64_t limit);

// A random token for temporary names ("tmp-" + 16 hex digits).
std::string temp_token();

// Creates `dir` and its missing ancestors, each new folder flushed into its parent, so that
// what is written in it can survive a power cut.
kvn::Status make_folders(const fs::path& dir);

// Makes the entries of the folder `dir` (the renames and creations in it) durable.
kvn::Status flush_folder(const fs::path& dir);

// Writes `data` to a sibling temporary file, flushes it to disk, renames it over `target` and
// flushes the folder, creating the parent directories. A reader sees the old file or the new
// one, never a part, and after a reported success a power cut keeps the new one.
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
  // Closes, flushes to disk, renames to `target` (replacing it) and flushes its folder.
  kvn::Status commit(const fs::path& target);
  // Closes and removes the temporary file (also done by the destructor when not committed).
  void discard();
  bool is_open() const { return file_ != nullptr; }

 private:
  std::unique_ptr<kvn::WritableFile> file_;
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
