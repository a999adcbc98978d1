/*
 * Gives a test a folder of its own and the file operations to fill, compare and clear it. TempDir
 * takes a random name when constructed and its destructor deletes the tree; paths pass between the
 * helpers as plain strings. The build picks one of two sets of removal and comparison functions:
 * on Windows they use FileSystem::native() and Win32 handles, elsewhere std::filesystem directly.
 * The symbolic link probe runs TempDir, write_text and the platform lookup together and keeps its
 * answer for the life of the process.
 */
#include "temp_dir.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "platform/fs.h"

namespace kvn::test {

void set_variable(const std::string& name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value == nullptr ? "" : value);
#else
  // The 1 lets setenv replace a value that is already set; with 0 the old one would stay.
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

namespace {

// A fresh folder in `base`; its path as UTF-8 with '/'.
std::string fresh_folder_in(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / ("kst-test-" + std::to_string(rd()));
    std::error_code ec;
    // False means an error or a name that already exists, so a collision draws another number
    // instead of sharing a folder. A missing `base` is not created: all 100 tries fail and the
    // throw below reports it.
    if (fs::create_directory(p, ec)) return p.generic_string();
  }
  throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace

TempDir::TempDir() : path_(fresh_folder_in(std::filesystem::temp_directory_path())) {}

TempDir::TempDir(const std::string& base) : path_(fresh_folder_in(base)) {}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing; a removal that fails leaves the
  // folder behind without a word.
  std::error_code ec;
  // Objects are read-only; make everything writable again so that removal works as any user.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links, so links are passed over; otherwise the mode of a target
    // outside the folder would change.
    if (!it->is_symlink(ec)) {
      // A folder gets its rights before increment() steps into it, so one its owner could not read
      // can still be walked.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void write_text(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // When the file did not open, this only sets a failure flag on `s`, and the caller gets the same
  // empty string as for an empty file.
  s << in.rdbuf();
  return s.str();
}

std::string read_existing_text(const std::string& path) {
  if (!std::ifstream(path, std::ios::binary)) throw std::runtime_error("cannot read " + path);
  return read_text(path);
}

#ifdef _WIN32

void remove_file(const std::string& path) {
  FileSystem& fs = FileSystem::native();
  auto info = fs.lookup(path, false);
  // When the lookup fails, the file branch runs and its own error decides the outcome.
  auto r =
      info && info->kind == FileKind::Directory ? fs.remove_directory(path) : fs.remove_file(path);
  if (!r && !r.error().not_found)
    throw std::runtime_error("cannot remove " + path + ": " + r.error().text);
}

void remove_all(const std::string& path) {
  FileSystem& fs = FileSystem::native();
  auto info = fs.lookup(path, false);
  if (!info || info->kind == FileKind::Missing) return;
  if (info->kind == FileKind::Directory) {
    auto entries = fs.list(path);
    if (!entries) throw std::runtime_error("cannot list " + path + ": " + entries.error().text);
    // Children go first, because remove_directory takes an empty folder.
    for (const DirEntry& e : *entries) remove_all(path + "/" + e.name);
    auto r = fs.remove_directory(path);
    if (!r) throw std::runtime_error("cannot remove " + path + ": " + r.error().text);
    return;
  }
  if (info->kind == FileKind::ReparsePoint) {
    // A link to a folder is removed as a folder and one to a file as a file. The folder way is
    // tried first and a refusal falls through to remove_file; the target's entries are not listed
    // either way.
    if (fs.remove_directory(path)) return;
  }
  remove_file(path);
}

// std::filesystem::equivalent of this C++ runtime also compares the modes it makes up from file
// names (an .exe is "executable"), so links of one file with different names differ there.
bool same_file(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p) {
    std::wstring w = std::filesystem::path(p).wstring();
    // Access 0 asks for attributes only, and the backup flag is what lets CreateFileW open a
    // folder.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + p);
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) throw std::runtime_error("cannot read the file id of " + p);
    // A file index is unique only within its volume, so the volume's serial number is compared
    // too.
    return std::tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  };
  return id(a) == id(b);
}

#else

void remove_file(const std::string& path) {
  std::filesystem::remove(path);
}

void remove_all(const std::string& path) {
  std::filesystem::remove_all(path);
}

bool same_file(const std::string& a, const std::string& b) {
  return std::filesystem::equivalent(a, b);
}

#endif

const std::optional<std::string>& symlinks_unavailable() {
  // The probe runs once, on the first call; later calls return the same stored answer.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    namespace fs = std::filesystem;
    TempDir dir;
    write_text(dir / "folder/file", "x");
    std::error_code ec;
    fs::create_directory_symlink(dir / "folder", dir / "folder-link", ec);
    // Tried only after the folder link succeeded, so that `ec` keeps the first failure.
    if (!ec) fs::create_symlink(dir / "folder/file", dir / "file-link", ec);
    if (ec) return "this system makes no symbolic links here: " + ec.message();
    for (const char* name : {"folder-link", "file-link"}) {
      // Creation without an error is not enough: the platform layer must also report each link as
      // a link.
      auto info = FileSystem::native().lookup(dir / name, false);
      if (!info || info->kind != FileKind::ReparsePoint) {
        return "symbolic links made here do not read back as links";
      }
    }
    return std::nullopt;
  }();
  return why;
}

}  // namespace kvn::test
