#include "file_io.h"

#include <atomic>
#include <cerrno>
#include <random>

#include "random_hex.h"
#include "shown_name.h"

namespace kst {
namespace {

// Null means the native file system. The setting holds for the whole process, not for one thread.
std::atomic<kvn::FileSystem*> g_file_system{nullptr};

// The random bytes of a temporary name: 64 bits, the 16 hex digits the name has always had.
constexpr std::size_t kTempTokenBytes = 8;

}  // namespace

kvn::FileSystem& file_system() {
  kvn::FileSystem* fs = g_file_system.load();
  return fs != nullptr ? *fs : kvn::FileSystem::native();
}

// Scopes may nest, as each remembers the one it replaced, but they must end in reverse order. The
// given file system must outlive its scope.
FileSystemScope::FileSystemScope(kvn::FileSystem& fs) : previous_(g_file_system.exchange(&fs)) {}

FileSystemScope::~FileSystemScope() {
  g_file_system.store(previous_);
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

kvn::ReleaseError io_error(const fs::path& path, int err) {
  return kvn::ReleaseError::io(shown_name(path_text(path)),
                               kvn::OsError::from_errno(err != 0 ? err : EIO));
}

kvn::ReleaseError io_error(const fs::path& path, const std::error_code& ec) {
  kvn::OsError os;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    os = kvn::OsError::from_errno(ec.default_error_condition().value());
  }
  os.code = ec.value();
  os.text = ec.message();
  return kvn::ReleaseError::io(shown_name(path_text(path)), std::move(os));
}

kvn::ReleaseError io_error(const fs::path& path, kvn::OsError os) {
  return kvn::ReleaseError::io(shown_name(path_text(path)), std::move(os));
}

kvn::Result<kvn::Bytes> read_file_limited(const fs::path& path, std::uint64_t limit) {
  kvn::FileSystem& files = file_system();
  const std::string text = path_text(path);
  auto info = files.lookup(text, /*follow_links=*/true);
  if (!info) return kvn::fail(io_error(path, std::move(info.error())));
  // Missing: the open below says why (no such file, or a file where a folder should be).
  if (info->kind != kvn::FileKind::File && info->kind != kvn::FileKind::Missing) {
    return kvn::fail(io_error(path, EISDIR));
  }
  auto file = files.open_read(text);
  if (!file) return kvn::fail(io_error(path, std::move(file.error())));
  kvn::Bytes out;
  constexpr std::size_t kStep = 1 << 20;
  while (true) {
    // Reads up to one byte more than the limit, so that the caller can tell a file that is too
    // long from one that just fits. With a limit of 10, a file of 50 bytes returns 11 bytes and no
    // error; the caller must compare the size.
    std::uint64_t room = limit + 1 - out.size();
    if (room == 0) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, room));
    std::size_t at = out.size();
    out.resize(at + want);
    auto got = (*file)->read_at(at, std::span<std::uint8_t>(out.data() + at, want));
    if (!got) return kvn::fail(io_error(path, std::move(got.error())));
    out.resize(at + *got);
    if (*got < want) break;
  }
  return out;
}

std::string temp_token() {
  // The system's random source, so that no other program can tell the next name from one it
  // saw; where that source fails, a generator seeded from it once, whose names a program that
  // saw many of them could tell: still distinct, and each file is still created only where
  // nothing is.
  if (auto bits = kvn::random_hex(kTempTokenBytes)) return "tmp-" + *bits;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string s = "tmp-";
  for (int i = 60; i >= 0; i -= 4) s += kDigits[(v >> i) & 0xF];
  return s;
}

namespace {

// The temporary file lies in the target's own folder, because a rename can replace a file in one
// step only within one file system. For out/a.json the name is out/.a.json.tmp- and 16 digits.
fs::path sibling_temp(const fs::path& target) {
  // Appended, not `"." + string`: GCC 12 at -O3 raises a false -Wrestrict on the latter.
  std::string name(".");
  name.append(path_text(target.filename())).append(".").append(temp_token());
  return target.parent_path() / path_from_utf8(name);
}

}  // namespace

// As std::filesystem::create_directories does, a link to a folder on the way is followed: the
// release engineer may keep OUT anywhere.
kvn::Status make_folders(const fs::path& dir) {
  kvn::FileSystem& files = file_system();
  const std::string text = path_text(dir);
  auto info = files.lookup(text, /*follow_links=*/true);
  if (!info) return kvn::fail(io_error(dir, std::move(info.error())));
  if (info->kind == kvn::FileKind::Directory) return {};
  if (info->kind != kvn::FileKind::Missing) return kvn::fail(io_error(dir, ENOTDIR));
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = make_folders(parent); !s) return s;
  }
  auto made = files.create_directory(text);
  if (!made) {
    auto again = files.lookup(text, /*follow_links=*/true);
    if (!again || again->kind != kvn::FileKind::Directory) {
      return kvn::fail(io_error(dir, std::move(made.error())));
    }
    return {};  // made by someone else meanwhile, whose to flush
  }
  if (!parent.empty() && parent != dir) return flush_folder(parent);
  return {};
}

kvn::Status flush_folder(const fs::path& dir) {
  if (auto s = file_system().sync_directory(path_text(dir)); !s) {
    return kvn::fail(io_error(dir, std::move(s.error())));
  }
  return {};
}

kvn::Status write_file_atomic(const fs::path& target, kvn::ByteView data) {
  if (target.has_parent_path()) {
    if (auto s = make_folders(target.parent_path()); !s) return s;
  }
  StagedFile file;
  if (auto s = file.open(sibling_temp(target)); !s) return s;
  if (auto s = file.write(data); !s) return s;
  return file.commit(target);
}

kvn::Status write_file_exclusive_private(const fs::path& target, kvn::ByteView data) {
  // The file is owner-only from its creation on, so no secret byte is ever readable by others.
  kvn::FileSystem& files = file_system();
  const std::string text = path_text(target);
  auto created = files.create_new_file(text, kvn::Access::OwnerOnly);
  if (!created) {
    // Returns before the cleanup below, so a file that was already there is left untouched.
    if (created.error().already_exists) return kvn::fail(io_error(target, EEXIST));
    return kvn::fail(io_error(target, std::move(created.error())));
  }
  kvn::WritableFile& file = **created;
  auto written = file.write(data);
  if (written) written = file.sync();
  // Closes even after a failed write, but the first error is the one reported.
  auto closed = file.close();
  if (written && !closed) written = std::move(closed);
  if (!written) {
    // Lets go of the file before removing it, since Windows may refuse to remove an open one. The
    // reference above is dead from here on.
    created->reset();
    (void)files.remove_file(text);
    return kvn::fail(io_error(target, std::move(written.error())));
  }
  return {};
}

StagedFile::~StagedFile() {
  discard();
}

kvn::Status StagedFile::open(const fs::path& temp_path) {
  discard();
  // A fresh name: nothing of another file is ever overwritten or linked through.
  auto file = file_system().create_new_file(path_text(temp_path), kvn::Access::Default);
  if (!file) return kvn::fail(io_error(temp_path, std::move(file.error())));
  file_ = std::move(*file);
  // Set only once the file is created, so discard never removes a file that this object did not
  // make.
  temp_ = temp_path;
  return {};
}

kvn::Status StagedFile::write(kvn::ByteView data) {
  if (auto w = file_->write(data); !w) return kvn::fail(io_error(temp_, std::move(w.error())));
  return {};
}

kvn::Status StagedFile::commit(const fs::path& target) {
  if (auto s = file_->sync(); !s) return kvn::fail(io_error(temp_, std::move(s.error())));
  auto closed = file_->close();
  file_.reset();
  if (!closed) return kvn::fail(io_error(temp_, std::move(closed.error())));
  if (auto r = file_system().rename_replace(path_text(temp_), path_text(target)); !r) {
    return kvn::fail(io_error(target, std::move(r.error())));
  }
  temp_.clear();
  // Until its folder is flushed a power cut can take the new name back: the order the tree's
  // files are written in (the pointer last) holds on the disk only so.
  return flush_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

void StagedFile::discard() {
  file_.reset();
  if (!temp_.empty()) {
    // Garbage at worst; nothing refers to a temporary file.
    (void)file_system().remove_file(path_text(temp_));
    temp_.clear();
  }
}

LockFile::~LockFile() {
  if (!path_.empty()) (void)file_system().remove_file(path_text(path_));
}

std::expected<void, std::string> LockFile::acquire(const fs::path& path) {
  if (path.has_parent_path()) (void)make_folders(path.parent_path());
  auto created = file_system().create_new_file(path_text(path), kvn::Access::OwnerOnly);
  if (!created) {
    if (!created.error().already_exists) {
      return std::unexpected(io_error(path, std::move(created.error())).display());
    }
    return std::unexpected("another kst-release is writing this tree (lock file " +
                           shown_name(path_text(path)) +
                           "; remove it if no kst-release is running)");
  }
  path_ = path;
  return {};
}

}  // namespace kst
