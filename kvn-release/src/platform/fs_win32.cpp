// The Win32 file system. Every path is converted from UTF-8 at the call; entries with the
// reparse-point attribute (symbolic links, junctions and the like) are reported as themselves
// and never entered, and the calls that could pass through one refuse it instead.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>
// The native open relative to a folder's handle, which Win32 lacks.
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/parallel_flush.h"
#include "platform/path_syntax.h"
#include "platform/win32.h"

namespace kvn {
namespace {

// The Win32 number of "stopped at a symbolic link", which mingw's headers lack; what a call that
// will not go through a reparse point fails with, as O_NOFOLLOW gives ELOOP on POSIX.
constexpr DWORD kStoppedOnLink = 681;

// The longest name one entry may have, in UTF-16 units (a UNICODE_STRING counts bytes in 16 bits).
constexpr std::size_t kMaxNameUnits = 32767;

// How much of a folder's listing one query returns at most; a folder of objects has 256 entries.
constexpr std::size_t kListingBufferBytes = 64 * 1024;

// FileDispositionInfoEx (Windows 10 1809 and later), which mingw's headers hide behind a version
// test no _WIN32_WINNT value passes.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// The status of the thread's last native call, which a Win32 error loses: "access denied" is what
// Win32 makes of both a refusal and a file whose delete is pending. Not declared by mingw's
// headers.
extern "C" NTSTATUS NTAPI RtlGetLastNtStatus();

// STATUS_DELETE_PENDING: the file was deleted and another handle still keeps it open (ntstatus.h
// has it, but cannot be included beside windows.h without redefining the statuses that has).
constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);

// How long, in all, a call on one of our files waits for another program that holds the file:
// open against what the call needs (a sharing violation), or open after it was deleted, which
// keeps its name until that program closes it ("access denied" while the delete is pending).
// On-access antivirus scanners open each new or changed file as it is closed and hold it for
// tens of milliseconds, a large program for up to about two seconds, a little longer when they
// ask their vendor's cloud. A holder that stays past this is a program that keeps the file (a
// running game, an editor), and waiting longer would only keep the player from the message.
constexpr std::chrono::milliseconds kHeldFileWait{5000};
// The first pause, doubled after each attempt up to the longest: most holds end within the first
// few pauses, and a long one is asked about twice a second.
constexpr std::chrono::milliseconds kHeldFirstPause{10};
constexpr std::chrono::milliseconds kHeldLongestPause{500};

// Whether the error `err` of the call just made says that another program holds the file for now.
bool held_by_another(DWORD err) {
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
      err == ERROR_DELETE_PENDING) {
    return true;
  }
  return err == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == kStatusDeletePending;
}

// The failure of a call on a file. One that another program held all the time it was retried is
// a sharing violation, never a refusal of access: an administrator would be refused all the same.
std::unexpected<OsError> held_or_failed(DWORD err, bool held) {
  OsError e = os_error_from_win32(err);
  if (held) {
    e.sharing_violation = true;
    e.permission_denied = false;
  }
  return std::unexpected(std::move(e));
}

// Runs `attempt` (a Win32 call on one of our files: true when it worked, GetLastError saying why
// not) again while another program holds the file, pausing kHeldFirstPause, twice that and so on
// up to kHeldLongestPause, until kHeldFileWait has passed; only then is its failure reported.
template <class Attempt>
FsStatus retry_while_held(Attempt attempt) {
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = kHeldFirstPause;
  while (true) {
    if (attempt()) return {};
    const DWORD err = GetLastError();
    const bool held = held_by_another(err);
    if (!held || waited >= kHeldFileWait) return held_or_failed(err, held);
    Sleep(static_cast<DWORD>(pause.count()));
    waited += pause;
    pause = std::min(pause * 2, kHeldLongestPause);
  }
}

// CreateFileW, retried while another program holds the file; the caller owns the handle.
FsResult<HANDLE> create_file_held(const std::wstring& path, DWORD access, DWORD share,
                                  SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  auto opened = retry_while_held([&] {
    h = CreateFileW(path.c_str(), access, share, security, disposition, flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (!opened) return std::unexpected(opened.error());
  return h;
}

FileKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::ReparsePoint;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::File;
}

// FILETIME counts 100 ns steps from 1601; whole seconds from 1970, rounded down as st_mtime is.
std::int64_t unix_seconds(FILETIME t) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
  std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  ticks -= kEpochTicks;
  std::int64_t seconds = ticks / kTicksPerSecond;
  if (ticks % kTicksPerSecond < 0) --seconds;
  return seconds;
}

std::uint64_t size_of(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

FileInfo info_of(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
  FileKind kind = kind_of(attributes);
  return FileInfo{kind, kind == FileKind::File ? size_of(size_high, size_low) : 0,
                  (attributes & FILE_ATTRIBUTE_READONLY) != 0, unix_seconds(written)};
}

bool missing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// The attributes of the entry itself, or INVALID_FILE_ATTRIBUTES with the error in GetLastError.
DWORD attributes_of(const std::wstring& path) {
  return GetFileAttributesW(path.c_str());
}

// Reads at `offset` from a synchronous handle; a read past the end gives 0 bytes.
FsResult<std::size_t> read_at_handle(HANDLE h, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    std::uint64_t at = offset + got;
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, want, &n, &o)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return win32_fail(err);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

FsStatus write_handle(HANDLE h, ByteView data) {
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), want, &n, nullptr)) return win32_fail();
    data = data.subspan(n);
  }
  return {};
}

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(HANDLE h) : h_(h) {}
  FsStatus write(ByteView data) override { return write_handle(h_.get(), data); }
  FsStatus sync() override {
    if (!FlushFileBuffers(h_.get())) return win32_fail();
    return {};
  }
  FsStatus close() override {
    if (!h_.valid()) return win32_fail(ERROR_INVALID_HANDLE);
    if (!CloseHandle(h_.release())) return win32_fail();
    return {};
  }

 private:
  OwnedHandle h_;
};

// A batch whose files are each flushed through the handle that wrote them before it is closed,
// on the closing pool: a flush of a file needs a handle that may write it, and a second open of
// the new file for one, once the writer is closed, meets the scanners that open every new file
// as it is closed, against writers. FlushFileBuffers writes the file's data and its metadata (its
// size and allocation: on FAT and exFAT its directory entry) and flushes the disk's cache.
class FlushedThroughWriter final : public FileBatch {
 public:
  FsStatus close_written(WritableFile& file) override {
    FsStatus synced = file.sync();
    FsStatus closed = file.close();
    return synced ? closed : synced;
  }
  bool flushes_each() const override { return true; }
  FsStatus sync(std::span<const std::string>) override { return {}; }
};

class Win32ReadableFile final : public ReadableFile {
 public:
  explicit Win32ReadableFile(HANDLE h) : h_(h) {}
  FsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return read_at_handle(h_.get(), offset, out);
  }

 private:
  OwnedHandle h_;
};

class Win32Lock final : public LockHandle {
 public:
  explicit Win32Lock(HANDLE h) : h_(h) {}
  // Closing the only handle ends the exclusive hold.
  FsStatus write_at_start(std::string_view text) override {
    ByteView data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    while (!data.empty()) {
      std::uint64_t at = text.size() - data.size();
      OVERLAPPED o{};
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_.get(), data.data(), want, &n, &o)) return win32_fail();
      data = data.subspan(n);
    }
    return {};
  }

 private:
  OwnedHandle h_;
};

// Other openers may read, write, rename and delete, as they may on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FsResult<HANDLE> open_for_reading(const std::wstring& path) {
  return create_file_held(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL);
}

// What an open of something that is no file on a disk gives.
std::unexpected<OsError> not_a_regular_file() {
  return std::unexpected(unsafe_entry_error(ERROR_INVALID_FUNCTION, "not a regular file"));
}

// Whether the open handle is a file on a disk, not a folder: a link may lead an open to a pipe
// or a device, which a read would wait on. Checked on the handle, so nothing put in the file's
// place after a look at its path is read.
bool regular_file(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

// open_for_reading, kept only for a regular file; the caller owns the handle.
FsResult<HANDLE> open_regular_for_reading(const std::wstring& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  OwnedHandle h(*opened);
  if (!regular_file(h.get())) return not_a_regular_file();
  return h.release();
}

// Deletes the entry open as `h` (opened with DELETE, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES): as unlink would, read-only or not, without leaving its other hard links
// (which share its attributes) writable, since they are objects that must stay read-only. Where
// the system can, the name goes at once, not when the last handle closes, so that a folder is
// empty as soon as its last entry is deleted.
FsStatus delete_through(HANDLE h) {
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
             FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return {};
  // Systems and volumes without those flags: a writable entry is marked for deletion; a read-only
  // one has its attribute cleared, is marked, and gets the attribute back for the links that stay.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return win32_fail();
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
      return win32_fail();
    }
    return {};
  }
  FILE_BASIC_INFO writable = basic;
  writable.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) {
    return win32_fail();
  }
  BOOL deleted = SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  DWORD err = GetLastError();
  (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  if (!deleted) return win32_fail(err);
  return {};
}

// What deleting through a handle needs of it.
constexpr DWORD kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Deletes a read-only file, as unlink would (delete_through).
FsStatus delete_read_only(const std::wstring& path) {
  auto opened = create_file_held(path, kDeleteAccess, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT);
  if (!opened) return std::unexpected(opened.error());
  OwnedHandle h(*opened);
  return delete_through(h.get());
}

// A folder held open. Others may read and write in it, but not rename or delete it while it is
// held (no FILE_SHARE_DELETE): the folder stays where it was opened.
class Win32Folder final : public OpenFolder {
 public:
  Win32Folder(std::string path, HANDLE h) : OpenFolder(std::move(path)), h_(h) {}
  HANDLE handle() const { return h_.get(); }

 private:
  OwnedHandle h_;
};

// The handle of a folder this file system opened (a wrapper hands on the one it was given).
HANDLE handle_of(OpenFolder& folder) {
  return static_cast<Win32Folder&>(folder).handle();
}

constexpr DWORD kShareButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// What a held folder is opened with: listing it and opening entries inside it.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// One entry of a folder: not empty, not "." or "..", nothing that would walk on or name a
// stream (a separator, a drive or stream colon).
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

// Opens the entry `name` of the folder held as `parent` the way openat does: the system looks the
// name up in that very folder, not along a path, and a reparse point there is opened as itself.
// Win32 has no such call; the native one takes the folder's handle as the root of the name.
std::expected<HANDLE, OsError> open_beneath(HANDLE parent, const std::string& name,
                                            ACCESS_MASK access, ULONG share, ULONG options) {
  if (!plain_name(name)) return win32_fail(ERROR_INVALID_NAME);
  auto wide = wide_from_utf8(name);
  if (!wide) return std::unexpected(wide.error());
  if (wide->size() > kMaxNameUnits) return win32_fail(ERROR_FILENAME_EXCED_RANGE);
  UNICODE_STRING text;
  text.Buffer = wide->data();
  text.Length = text.MaximumLength = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  // Names compare without regard to case, as every Win32 call has them.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  HANDLE h = nullptr;
  auto opened = retry_while_held([&] {
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                         FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
    // Also records the status for held_by_another, as a Win32 call's failure does.
    if (!NT_SUCCESS(status)) SetLastError(RtlNtStatusToDosError(status));
    return NT_SUCCESS(status);
  });
  if (!opened) return std::unexpected(opened.error());
  return h;
}

// Fails unless the open entry is a folder itself, not a reparse point.
FsStatus require_folder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return win32_fail();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return win32_fail(kStoppedOnLink);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win32_fail(ERROR_DIRECTORY);
  return {};
}

// Attributes that SetFileAttributesW takes; the others (directory, reparse point, ...) are
// facts about the entry, not settings.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_TEMPORARY;

// Calls `f(name, data)` for every entry of the folder `dir` but "." and "..".
template <class F>
FsStatus for_each_found(const std::string& dir, F f) {
  auto p = win32_path(dir);
  if (!p) return std::unexpected(p.error());
  // A search would go through a junction or link named as the folder; refuse it, and say
  // plainly when the path is no folder at all.
  DWORD a = attributes_of(*p);
  if (a == INVALID_FILE_ATTRIBUTES) return win32_fail();
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return win32_fail(kStoppedOnLink);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return win32_fail(ERROR_DIRECTORY);
  std::wstring pattern = *p;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A folder without even "." and ".." (a drive's root) has nothing to list.
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return win32_fail(err);
  }
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    auto utf8 = utf8_from_wide(name);
    if (!utf8) {
      err = ERROR_NO_UNICODE_TRANSLATION;
      break;
    }
    f(std::move(*utf8), found);
  } while (FindNextFileW(find, &found) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return win32_fail(err);
  return {};
}

// The last name of `path` as the folder stores it. A search of the name itself (no pattern in
// it) finds the entry, a link as itself, and gives the name with its case and in its long form.
std::optional<std::string> stored_name(const std::string& path) {
  if (path.find_first_of("*?") != std::string::npos) return std::nullopt;
  auto p = win32_path(path);
  if (!p) return std::nullopt;
  WIN32_FIND_DATAW found;
  HANDLE find =
      FindFirstFileExW(p->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  auto utf8 = utf8_from_wide(found.cFileName);
  if (!utf8 || utf8->empty()) return std::nullopt;
  return *utf8;
}

// Flushes one file's data and metadata to the disk through a handle of its own, which must be
// one that may write (what a scanner holding the file may refuse for a while). What the engine
// writes itself is flushed through its writer instead (FlushedThroughWriter).
FsStatus flush_path(const std::wstring& path) {
  auto opened = create_file_held(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT);
  if (!opened) return std::unexpected(opened.error());
  OwnedHandle h(*opened);
  if (!FlushFileBuffers(h.get())) return win32_fail();
  return {};
}

// Frees what the security calls allocate with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The current user's SID, as the process token names it; empty when it cannot be read.
std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  OwnedHandle owned(token);
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
    return {};
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
  return out;
}

// A well-known SID (SYSTEM, Administrators, Users); empty when it cannot be made.
std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> out(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(out.size());
  if (!CreateWellKnownSid(type, nullptr, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

// The service that owns the system's own files (C:\Program Files and the like): the system, as
// far as who may change a folder above an installation goes.
constexpr const wchar_t* kTrustedInstallerSid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::vector<BYTE> sid_from_text(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return {};
  std::unique_ptr<void, LocalFreeDeleter> owned(sid);
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// The accounts whose rights on an entry are no other account's: the current user and the
// system's own accounts.
struct TrustedAccounts {
  std::vector<BYTE> user = current_user_sid();
  std::vector<BYTE> system = well_known_sid(WinLocalSystemSid);
  std::vector<BYTE> administrators = well_known_sid(WinBuiltinAdministratorsSid);
  std::vector<BYTE> trusted_installer = sid_from_text(kTrustedInstallerSid);
  // Entries that only ever stand for an owner to come (CREATOR OWNER) or for the owner's own
  // rights (OWNER RIGHTS): the owner is judged by itself.
  std::vector<BYTE> creator_owner = well_known_sid(WinCreatorOwnerSid);
  std::vector<BYTE> owner_rights = sid_from_text(L"S-1-3-4");

  bool complete() const {
    return !user.empty() && !system.empty() && !administrators.empty() &&
           !trusted_installer.empty() && !creator_owner.empty() && !owner_rights.empty();
  }
  static bool same(PSID sid, const std::vector<BYTE>& known) {
    return !known.empty() && EqualSid(sid, const_cast<BYTE*>(known.data()));
  }
  bool administrator(PSID sid) const {
    return same(sid, system) || same(sid, administrators) || same(sid, trusted_installer);
  }
  bool another_account(PSID sid) const {
    return !same(sid, user) && !administrator(sid) && !same(sid, creator_owner) &&
           !same(sid, owner_rights);
  }
};

// The rights that change an entry, and among them those that take away or replace what a folder
// holds, or the folder itself.
constexpr DWORD kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kChangeRights =
    kReplaceRights | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

// One entry of a protected access list: an account, its rights, how it is passed on.
struct Grant {
  std::vector<BYTE> sid;
  DWORD rights;
  DWORD inheritance;
};

// Security for a new entry whose access list is the grants alone: protected, so that nothing
// the folder above passes down applies, and given in the call that makes the entry, so that
// there is no moment at which other rights stand. The first grant's account owns the entry when
// `owned_by_first` is set; otherwise the creator does, as usual.
class ProtectedSecurity {
 public:
  FsStatus init(std::vector<Grant> grants, bool owned_by_first) {
    grants_ = std::move(grants);
    DWORD acl_size = sizeof(ACL);
    for (const Grant& grant : grants_) {
      if (grant.sid.empty()) return win32_fail(ERROR_INVALID_SID);
      acl_size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) + grant.sid.size() - sizeof(DWORD));
    }
    acl_.assign(acl_size / sizeof(DWORD) + 1, 0);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return win32_fail();
    for (Grant& grant : grants_) {
      if (!AddAccessAllowedAceEx(acl, ACL_REVISION, grant.inheritance, grant.rights,
                                 grant.sid.data())) {
        return win32_fail();
      }
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        (owned_by_first &&
         !SetSecurityDescriptorOwner(&descriptor_, grants_.front().sid.data(), FALSE)) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return win32_fail();
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

 private:
  std::vector<Grant> grants_;  // the SIDs the access list and the owner point into
  std::vector<DWORD> acl_;     // DWORD-aligned, as an ACL must be
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// How a folder's grant reaches what is made inside it: files and folders alike.
constexpr DWORD kPassedOn = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Security for a new entry that the current user alone may use: the user owns it and is the one
// entry of its access list. A folder passes the entry on to what is made in it.
class OwnerOnlySecurity : public ProtectedSecurity {
 public:
  FsStatus init(bool folder) {
    return ProtectedSecurity::init({{current_user_sid(), FILE_ALL_ACCESS, folder ? kPassedOn : 0}},
                                   true);
  }
};

// Security for a folder that only the current user, SYSTEM and Administrators may change and
// everyone (Users) may read and run, passed on to everything made inside.
class OwnerChangesSecurity : public ProtectedSecurity {
 public:
  FsStatus init() {
    constexpr DWORD kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    return ProtectedSecurity::init(
        {{current_user_sid(), FILE_ALL_ACCESS, kPassedOn},
         {well_known_sid(WinLocalSystemSid), FILE_ALL_ACCESS, kPassedOn},
         {well_known_sid(WinBuiltinAdministratorsSid), FILE_ALL_ACCESS, kPassedOn},
         {well_known_sid(WinBuiltinUsersSid), kReadAndRun, kPassedOn}},
        false);
  }
};

// Who owns the open entry and what its access list lets other accounts do.
FsResult<Ownership> ownership_of(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD err =
          GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor);
      err != ERROR_SUCCESS) {
    return win32_fail(err);
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  // Made once: the process's user does not change, and the engine asks about many folders.
  static const TrustedAccounts trusted;
  if (!trusted.complete()) return win32_fail(ERROR_INVALID_SID);
  Ownership out;
  if (owner != nullptr && TrustedAccounts::same(owner, trusted.user)) {
    out.owner = Owner::CurrentUser;
  } else if (owner != nullptr && trusted.administrator(owner)) {
    out.owner = Owner::Administrator;
  }
  // Another owner may always rewrite the access list; no list at all lets everyone in.
  if (out.owner == Owner::Other || dacl == nullptr) {
    out.others_may_change = out.others_may_replace = true;
    return out;
  }
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return win32_fail();
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An entry only for what is made inside says nothing about this one; a refusal takes rights
    // away, never gives them.
    if ((header->AceFlags & INHERIT_ONLY_ACE) || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // A kind of entry read nowhere here (conditional, object): taken as the worst it could be.
      out.others_may_change = out.others_may_replace = true;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!trusted.another_account(&allowed->SidStart)) continue;
    DWORD rights = allowed->Mask;
    MapGenericMask(&rights, &mapping);
    if (rights & kChangeRights) out.others_may_change = true;
    if (rights & kReplaceRights) out.others_may_replace = true;
  }
  return out;
}

// Opens a folder itself, never what a link in its place names, for the security calls.
HANDLE open_folder_security(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the open file is owned by the current user and nobody else is allowed in.
bool private_to_user(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  const std::vector<BYTE> user = current_user_sid();
  // No access list at all lets everyone in.
  if (user.empty() || owner == nullptr || dacl == nullptr ||
      !EqualSid(owner, const_cast<BYTE*>(user.data()))) {
    return false;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    if (type == ACCESS_DENIED_ACE_TYPE) continue;
    if (type != ACCESS_ALLOWED_ACE_TYPE) return false;
    if (!EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                  const_cast<BYTE*>(user.data()))) {
      return false;
    }
  }
  return true;
}

// Whether the open file's owner is the current user, or Administrators or SYSTEM: what an
// elevated run of the user's own makes is owned by the Administrators group.
bool owned_by_user_or_administrators(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  if (owner == nullptr) return false;
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  const std::vector<BYTE> user = current_user_sid();
  return !user.empty() && EqualSid(owner, const_cast<BYTE*>(user.data()));
}

// Gives the open file the access list of `security`, not inherited, through a handle of the same
// file that may change it (which needs no share access of the data). What cannot be changed
// stays as it is: the lock still works, others may only go on opening it.
void make_owner_only(HANDLE h, OwnerOnlySecurity& security) {
  OwnedHandle writer(ReOpenFile(h, WRITE_DAC, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!writer.valid()) return;
  (void)SetSecurityInfo(writer.get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, security.acl(), nullptr);
}

// A rename, retried while another program holds the file; `flags` add to MOVEFILE_WRITE_THROUGH.
// That flag only makes a move done as a copy and a delete (to another volume) wait until the copy
// is on the disk; a rename within one volume is made durable by what follows it, the flush of
// the folder's handle (sync_directory), which every caller relying on the rename makes.
FsStatus move_file(const std::string& from, const std::string& to, DWORD flags) {
  auto f = win32_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = win32_path(to);
  if (!t) return std::unexpected(t.error());
  return retry_while_held(
      [&] { return MoveFileExW(f->c_str(), t->c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0; });
}

class Win32FileSystem final : public FileSystem {
 public:
  std::string stored_spelling(const std::string& path) override {
    PathParts parts = split_path(path);
    if (!parts.absolute()) return path;
    std::string out = parts.ancestor(0);
    bool found = true;
    for (const std::string& name : parts.names) {
      if (out.back() != '\\') out += '\\';
      std::optional<std::string> stored = found ? stored_name(out + name) : std::nullopt;
      found = stored.has_value();
      out += found ? *stored : name;
    }
    return out;
  }

  FsResult<VolumeTraits> volume_traits(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    std::wstring volume(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(p->c_str(), volume.data(), static_cast<DWORD>(volume.size())))
      return win32_fail();
    volume.resize(wcslen(volume.c_str()));
    DWORD flags = 0;
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, nullptr, &flags, name,
                               MAX_PATH + 1))
      return win32_fail();
    auto utf8 = utf8_from_wide(name);
    if (!utf8) return std::unexpected(utf8.error());
    return traits_of_volume(*utf8, (flags & FILE_SUPPORTS_HARD_LINKS) != 0);
  }

  FsResult<FileInfo> lookup(const std::string& path, bool follow_links) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p->c_str(), GetFileExInfoStandard, &data)) {
      DWORD err = GetLastError();
      if (missing(err)) return FileInfo{};
      return win32_fail(err);
    }
    if (!follow_links || !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return info_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                     data.ftLastWriteTime);
    }
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT reaches the final target.
    OwnedHandle h(CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
      DWORD err = GetLastError();
      if (missing(err)) return FileInfo{};  // a link to nothing
      return win32_fail(err);
    }
    BY_HANDLE_FILE_INFORMATION target;
    if (!GetFileInformationByHandle(h.get(), &target)) return win32_fail();
    return info_of(target.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT},
                   target.nFileSizeHigh, target.nFileSizeLow, target.ftLastWriteTime);
  }

  FsResult<std::vector<DirEntry>> list(const std::string& dir) override {
    std::vector<DirEntry> out;
    auto listed = for_each_found(dir, [&](std::string name, const WIN32_FIND_DATAW& found) {
      out.push_back({std::move(name), kind_of(found.dwFileAttributes)});
    });
    if (!listed) return std::unexpected(listed.error());
    return out;
  }

  // The search already returns each entry's attributes, size and times.
  FsResult<std::vector<DirEntryInfo>> list_with_info(const std::string& dir) override {
    std::vector<DirEntryInfo> out;
    auto listed = for_each_found(dir, [&](std::string name, const WIN32_FIND_DATAW& found) {
      out.push_back({std::move(name), info_of(found.dwFileAttributes, found.nFileSizeHigh,
                                              found.nFileSizeLow, found.ftLastWriteTime)});
    });
    if (!listed) return std::unexpected(listed.error());
    return out;
  }

  FsStatus create_directory(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    if (!CreateDirectoryW(p->c_str(), nullptr)) return win32_fail();
    return {};
  }

  FsStatus create_directory_with(const std::string& path, Access access) override {
    switch (access) {
      case Access::Default:
        return create_directory(path);
      case Access::OwnerOnly:
        return create_private_directory(path);
      case Access::OwnerChanges:
        break;
    }
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnerChangesSecurity security;
    if (auto s = security.init(); !s) return s;
    if (!CreateDirectoryW(p->c_str(), security.attributes())) return win32_fail();
    return {};
  }

  FsStatus set_folder_access(const std::string& path, Access access) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnedHandle h(open_folder_security(*p, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
    if (!h.valid()) return win32_fail();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return win32_fail();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return win32_fail(kStoppedOnLink);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win32_fail(ERROR_DIRECTORY);
    OwnerChangesSecurity changes;
    OwnerOnlySecurity owner_only;
    ACL* acl = nullptr;
    switch (access) {
      case Access::Default:
        return win32_fail(ERROR_INVALID_PARAMETER);
      case Access::OwnerOnly: {
        if (auto s = owner_only.init(/*folder=*/true); !s) return s;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorDacl(owner_only.attributes()->lpSecurityDescriptor, &present,
                                       &acl, &defaulted)) {
          return win32_fail();
        }
        break;
      }
      case Access::OwnerChanges:
        if (auto s = changes.init(); !s) return s;
        acl = changes.acl();
        break;
    }
    // Protected: what the folder above passes down no longer applies. Whatever inside only
    // inherits is given the new list's inherited entries by the system.
    if (DWORD err = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr);
        err != ERROR_SUCCESS) {
      return win32_fail(err);
    }
    return {};
  }

  FsResult<Ownership> ownership(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnedHandle h(open_folder_security(*p, READ_CONTROL));
    if (!h.valid()) return win32_fail();
    return ownership_of(h.get());
  }

  FsStatus remove_directory(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    // A link to a file is no directory to RemoveDirectoryW; it goes as the file it is.
    DWORD a = attributes_of(*p);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return remove_file(path);
    }
    // On a junction or a link to a folder this removes the link, never the folder it names.
    return retry_while_held([&] { return RemoveDirectoryW(p->c_str()) != 0; });
  }

  FsStatus remove_file(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    DWORD a = attributes_of(*p);
    // A junction or a link to a folder is removed as itself, as unlink removes any link.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (a & FILE_ATTRIBUTE_DIRECTORY)) {
      return retry_while_held([&] { return RemoveDirectoryW(p->c_str()) != 0; });
    }
    auto deleted = retry_while_held([&] { return DeleteFileW(p->c_str()) != 0; });
    if (deleted) return deleted;
    // DeleteFileW refuses read-only files, where unlink does not; the engine removes old
    // releases whose files are links to read-only objects.
    if (deleted.error().permission_denied && a != INVALID_FILE_ATTRIBUTES &&
        (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return delete_read_only(*p);
    }
    return deleted;
  }

  FsResult<std::unique_ptr<WritableFile>> create_file(const std::string& path) override {
    return create_new_file(path, Access::Default);
  }

  FsResult<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    auto h = open_regular_for_reading(*p);
    if (!h) return std::unexpected(h.error());
    return std::make_unique<Win32ReadableFile>(*h);
  }

  FsResult<Bytes> read_file(const std::string& path, std::uint64_t limit) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    auto opened = open_regular_for_reading(*p);
    if (!opened) return std::unexpected(opened.error());
    OwnedHandle h(*opened);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) return win32_fail();
    std::uint64_t length = static_cast<std::uint64_t>(size.QuadPart);
    if (length > limit || length > std::numeric_limits<std::size_t>::max()) {
      return win32_fail(ERROR_FILE_TOO_LARGE);
    }
    Bytes out(static_cast<std::size_t>(length));
    auto n = read_at_handle(h.get(), 0, out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }

  FsResult<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                          Access access) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnerOnlySecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if (access == Access::OwnerOnly) {
      if (auto s = security.init(/*folder=*/false); !s) return std::unexpected(s.error());
      attributes = security.attributes();
    }
    // Opening the reparse point itself: a link in the way is something that exists. A file of
    // that name deleted while a scanner still looks at it is waited for.
    auto h = create_file_held(*p, GENERIC_WRITE, kShareAll, attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) return std::unexpected(h.error());
    return std::make_unique<Win32WritableFile>(*h);
  }

  FsStatus create_private_directory(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnerOnlySecurity security;
    if (auto s = security.init(/*folder=*/true); !s) return s;
    if (!CreateDirectoryW(p->c_str(), security.attributes())) return win32_fail();
    return {};
  }

  FsResult<std::unique_ptr<ReadableFile>> open_private(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    auto opened = create_file_held(*p, GENERIC_READ | READ_CONTROL, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened) return std::unexpected(opened.error());
    OwnedHandle h(*opened);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return win32_fail();
    if (kind_of(info.dwFileAttributes) != FileKind::File ||
        GetFileType(h.get()) != FILE_TYPE_DISK || !private_to_user(h.get())) {
      return win32_fail(ERROR_ACCESS_DENIED);
    }
    return std::make_unique<Win32ReadableFile>(h.release());
  }

  FsResult<std::unique_ptr<LockHandle>> open_exclusive(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnerOnlySecurity security;
    if (auto s = security.init(/*folder=*/false); !s) return std::unexpected(s.error());
    // Not retried while held: a sharing violation here is another setup program holding the
    // root, which acquire_lock waits for in its own steps.
    // Share mode 0: while this handle is open every other open fails with a sharing violation,
    // so whoever may open the file at all can hold it; a new one is the user's alone. The
    // reparse point itself is opened, so that a link in the lock's place is refused below.
    HANDLE opened = CreateFileW(p->c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                                security.attributes(), OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return win32_fail();
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    OwnedHandle h(opened);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return win32_fail();
    if (kind_of(info.dwFileAttributes) != FileKind::File || !regular_file(h.get())) {
      return not_a_regular_file();
    }
    if (existed) {
      // Another account's file is left as it is and not held: it may open it whenever it likes.
      if (!owned_by_user_or_administrators(h.get())) {
        return std::unexpected(
            unsafe_entry_error(ERROR_ACCESS_DENIED, "the lock file is another user's"));
      }
      // An older lock file has the folder's inherited access list, which may let everyone in.
      if (!private_to_user(h.get())) make_owner_only(h.get(), security);
    }
    return std::make_unique<Win32Lock>(h.release());
  }

  FsResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnedHandle h(CreateFileW(p->c_str(), kFolderAccess, kShareButDelete, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return win32_fail();
    if (auto s = require_folder(h.get()); !s) return std::unexpected(s.error());
    return std::make_unique<Win32Folder>(path, h.release());
  }

  FsResult<std::unique_ptr<OpenFolder>> open_folder_beneath(OpenFolder& parent,
                                                            const std::string& name) override {
    auto h =
        open_beneath(handle_of(parent), name, kFolderAccess, kShareButDelete, FILE_DIRECTORY_FILE);
    if (!h) return std::unexpected(h.error());
    OwnedHandle owned(*h);
    if (auto s = require_folder(owned.get()); !s) return std::unexpected(s.error());
    return std::make_unique<Win32Folder>(path_join(parent.path(), name), owned.release());
  }

  // Listed through the handle, so the listing is of the folder held.
  FsResult<std::vector<DirEntry>> list_beneath(OpenFolder& folder) override {
    std::vector<DirEntry> out;
    std::vector<DWORD> buffer(kListingBufferBytes / sizeof(DWORD));  // DWORD-aligned entries
    FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(handle_of(folder), query, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
      query = FileIdBothDirectoryInfo;
      const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
      for (std::size_t at = 0;;) {
        const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
        std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          auto utf8 = utf8_from_wide(name);
          if (!utf8) return std::unexpected(utf8.error());
          out.push_back({std::move(*utf8), kind_of(e->FileAttributes)});
        }
        if (e->NextEntryOffset == 0) break;
        at += e->NextEntryOffset;
      }
    }
    DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_FILES) return win32_fail(err);
    return out;
  }

  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override {
    // A reparse point is opened and deleted as itself, a junction as well as a link to a file.
    auto h = open_beneath(handle_of(parent), name, kDeleteAccess, kShareAll,
                          folder ? FILE_DIRECTORY_FILE : 0);
    if (!h) return std::unexpected(h.error());
    OwnedHandle owned(*h);
    if (!folder) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(owned.get(), &info)) return win32_fail();
      // A real folder goes only as one, once empty (unlink refuses it too).
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return win32_fail(ERROR_ACCESS_DENIED);
      }
    }
    return delete_through(owned.get());
  }

  FsResult<Bytes> read_file_beneath(OpenFolder& parent, const std::string& name,
                                    std::uint64_t limit) override {
    auto h = open_beneath(handle_of(parent), name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                          FILE_NON_DIRECTORY_FILE);
    if (!h) return std::unexpected(h.error());
    OwnedHandle owned(*h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(owned.get(), &info)) return win32_fail();
    if (kind_of(info.dwFileAttributes) != FileKind::File ||
        GetFileType(owned.get()) != FILE_TYPE_DISK) {
      return not_a_regular_file();
    }
    const std::uint64_t length = size_of(info.nFileSizeHigh, info.nFileSizeLow);
    if (length > limit || length > std::numeric_limits<std::size_t>::max()) {
      return win32_fail(ERROR_FILE_TOO_LARGE);
    }
    Bytes out(static_cast<std::size_t>(length));
    auto n = read_at_handle(owned.get(), 0, out);
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }

  FsResult<bool> is_held_folder(OpenFolder& folder, const std::string& path) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    OwnedHandle now(CreateFileW(p->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
    if (!now.valid()) {
      DWORD err = GetLastError();
      if (missing(err)) return false;
      return win32_fail(err);
    }
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!GetFileInformationByHandle(handle_of(folder), &a) ||
        !GetFileInformationByHandle(now.get(), &b)) {
      return win32_fail();
    }
    return kind_of(b.dwFileAttributes) == FileKind::Directory &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  }

  FsStatus rename_replace(const std::string& from, const std::string& to) override {
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
  }
  FsStatus rename_no_replace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING an existing destination fails the move (error 183).
    return move_file(from, to, 0);
  }

  FsStatus hard_link(const std::string& existing, const std::string& link) override {
    auto e = win32_path(existing);
    if (!e) return std::unexpected(e.error());
    auto l = win32_path(link);
    if (!l) return std::unexpected(l.error());
    return retry_while_held([&] { return CreateHardLinkW(l->c_str(), e->c_str(), nullptr) != 0; });
  }

  FsStatus copy_file(const std::string& from, const std::string& to) override {
    auto f = win32_path(from);
    if (!f) return std::unexpected(f.error());
    auto t = win32_path(to);
    if (!t) return std::unexpected(t.error());
    // The copy opens the source again by its path: this only keeps a link to a pipe or device
    // found there from making it wait.
    auto source = open_regular_for_reading(*f);
    if (!source) return std::unexpected(source.error());
    CloseHandle(*source);
    return retry_while_held([&] {
      return CopyFileExW(f->c_str(), t->c_str(), nullptr, nullptr, nullptr,
                         COPY_FILE_FAIL_IF_EXISTS) != 0;
    });
  }

  FsStatus set_read_only(const std::string& path, bool read_only) override {
    auto p = win32_path(path);
    if (!p) return std::unexpected(p.error());
    DWORD a = attributes_of(*p);
    if (a == INVALID_FILE_ATTRIBUTES) return win32_fail();
    DWORD wanted =
        read_only ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (wanted == a) return {};
    wanted &= kSettableAttributes;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return retry_while_held([&] { return SetFileAttributesW(p->c_str(), wanted) != 0; });
  }

  // What makes a rename within the volume durable: a flush without flags of the handle of the
  // folder it was made in (FlushFileBuffers, NtFlushBuffersFileEx with no flags), which writes
  // the folder's entries and metadata and flushes the disk's cache, on NTFS, ReFS, FAT and exFAT
  // alike. MOVEFILE_WRITE_THROUGH does not: it covers only a move done as a copy and a delete.
  // Its failure is returned, for the callers whose journal step or success relies on the rename.
  FsStatus sync_directory(const std::string& dir) override {
    auto p = win32_path(dir);
    if (!p) return std::unexpected(p.error());
    auto opened =
        create_file_held(*p, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened) return std::unexpected(opened.error());
    OwnedHandle h(*opened);
    if (FlushFileBuffers(h.get())) return {};
    DWORD err = GetLastError();
    // "Invalid function" (or "invalid parameter") is a file system that takes no flush of a
    // folder at all, not a flush that failed: wine's over a POSIX folder, a network or older
    // third-party FAT or exFAT driver. Nothing asked of that folder can do more, so it is no
    // failure. What makes a placement durable there is what came before: every file placed was
    // flushed through its own handle (the batch's writer, or the copy's flush), which on FAT and
    // exFAT writes its directory entry too (its size and first cluster live there), and such
    // drives, removable ones above all, are mounted for quick removal by default, which writes
    // their folders through. A power cut may still lose the rename's old entry, never the bytes.
    if (err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER) return {};
    return win32_fail(err);
  }

  FsStatus sync_directories(std::span<const std::string> dirs) override {
    return flush_in_parallel(dirs.size(), [&](std::size_t i) { return sync_directory(dirs[i]); });
  }

  FsStatus sync_files(std::span<const std::string> paths) override {
    std::vector<std::wstring> wide;
    wide.reserve(paths.size());
    for (const std::string& path : paths) {
      auto p = win32_path(path);
      if (!p) return std::unexpected(p.error());
      wide.push_back(std::move(*p));
    }
    return flush_in_parallel(wide.size(), [&](std::size_t i) { return flush_path(wide[i]); });
  }

  FsResult<std::unique_ptr<FileBatch>> begin_file_batch(std::span<const std::string>,
                                                        std::size_t) override {
    return std::make_unique<FlushedThroughWriter>();
  }
};

}  // namespace

std::expected<std::vector<unsigned char>, OsError> owner_changes_descriptor() {
  OwnerChangesSecurity security;
  if (auto s = security.init(); !s) return std::unexpected(s.error());
  PSECURITY_DESCRIPTOR absolute = security.attributes()->lpSecurityDescriptor;
  DWORD size = 0;
  (void)MakeSelfRelativeSD(absolute, nullptr, &size);
  std::vector<unsigned char> out(size);
  if (!MakeSelfRelativeSD(absolute, out.data(), &size)) return win32_fail();
  return out;
}

FileSystem& FileSystem::native() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace kvn
