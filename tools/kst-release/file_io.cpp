#include "file_io.h"

#include <cerrno>
#include <random>

namespace kst {

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_text(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

kvn::ReleaseError io_error(const fs::path& path, int err) {
  return kvn::ReleaseError::io(path_text(path), kvn::OsError::from_errno(err != 0 ? err : EIO));
}

kvn::ReleaseError io_error(const fs::path& path, const std::error_code& ec) {
  kvn::OsError os;
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    os = kvn::OsError::from_errno(ec.default_error_condition().value());
  }
  os.code = ec.value();
  os.text = ec.message();
  return kvn::ReleaseError::io(path_text(path), std::move(os));
}

kvn::Result<kvn::Bytes> read_file_limited(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return kvn::fail(io_error(path, ec));
  if (!fs::is_regular_file(status)) return kvn::fail(io_error(path, EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kvn::fail(io_error(path, errno));
  kvn::Bytes out;
  constexpr std::size_t kStep = 1 << 20;
  while (true) {
    std::uint64_t room = limit + 1 - out.size();
    if (room == 0) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, room));
    std::size_t at = out.size();
    out.resize(at + want);
    in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    out.resize(at + got);
    if (got < want) {
      if (in.bad() || !in.eof()) return kvn::fail(io_error(path, errno));
      break;
    }
  }
  return out;
}

std::string temp_token() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string s = "tmp-";
  for (int i = 60; i >= 0; i -= 4) s += kDigits[(v >> i) & 0xF];
  return s;
}

namespace {

fs::path sibling_temp(const fs::path& target) {
  // Appended, not `"." + string`: GCC 12 at -O3 raises a false -Wrestrict on the latter.
  std::string name(".");
  name.append(path_text(target.filename())).append(".").append(temp_token());
  return target.parent_path() / path_from_utf8(name);
}

}  // namespace

kvn::Status write_file_atomic(const fs::path& target, kvn::ByteView data) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return kvn::fail(io_error(target.parent_path(), ec));
  }
  StagedFile file;
  if (auto s = file.open(sibling_temp(target)); !s) return s;
  if (auto s = file.write(data); !s) return s;
  return file.commit(target);
}

kvn::Status write_file_exclusive_private(const fs::path& target, kvn::ByteView data) {
  // The file is made owner-only and empty first, so no secret byte is ever readable by others.
  auto created = create_file_exclusive(target);
  if (!created) return kvn::fail(std::move(created.error()));
  if (!*created) return kvn::fail(io_error(target, EEXIST));
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::out | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    int err = errno;
    std::error_code ec;
    fs::remove(target, ec);
    return kvn::fail(io_error(target, err));
  }
  // Where the system has no modes this narrows nothing; where it has, it confirms the 0600.
  std::error_code ec;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  return sync_file(target);
}

StagedFile::~StagedFile() {
  discard();
}

kvn::Status StagedFile::open(const fs::path& temp_path) {
  discard();
  temp_ = temp_path;
  errno = 0;
  out_.open(temp_, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out_) {
    temp_.clear();
    return kvn::fail(io_error(temp_path, errno));
  }
  return {};
}

kvn::Status StagedFile::write(kvn::ByteView data) {
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out_) return kvn::fail(io_error(temp_, errno));
  return {};
}

kvn::Status StagedFile::commit(const fs::path& target) {
  out_.close();
  if (!out_) return kvn::fail(io_error(temp_, errno));
  if (auto s = sync_file(temp_); !s) return s;
  std::error_code ec;
  fs::rename(temp_, target, ec);
  if (ec) return kvn::fail(io_error(target, ec));
  temp_.clear();
  return {};
}

void StagedFile::discard() {
  if (out_.is_open()) out_.close();
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);  // garbage at worst; nothing refers to a temporary file
    temp_.clear();
  }
}

LockFile::~LockFile() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

std::expected<void, std::string> LockFile::acquire(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  auto created = create_file_exclusive(path);
  if (!created) return std::unexpected(created.error().display());
  if (!*created) {
    return std::unexpected("another kst-release is writing this tree (lock file " +
                           path_text(path) + "; remove it if no kst-release is running)");
  }
  path_ = path;
  return {};
}

}  // namespace kst
