// Sealing through the Windows data protection API: the blob opens only for the Windows user
// who sealed it (CRYPTPROTECT_UI_FORBIDDEN alone, no machine-wide flag).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstring>
#include <memory>

#include "diag_codes.h"
#include "host/host_codes.h"
#include "sealer.h"

namespace kvn::host {
namespace {

struct LocalFreeDeleter {
  void operator()(BYTE* p) const { LocalFree(p); }
};
using SystemBuffer = std::unique_ptr<BYTE, LocalFreeDeleter>;

std::unexpected<ReleaseError> invalid(const char* code) {
  return fail(ReleaseError::invalid(code));
}

// The API reads through these pointers only; it takes them non-const.
DATA_BLOB blob_of(ByteView bytes) {
  static BYTE empty = 0;
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = bytes.empty() ? &empty : const_cast<BYTE*>(bytes.data());
  return blob;
}

}  // namespace

UserSealer::UserSealer(std::string key_folder, FileSystem& fs)
    : key_folder_(std::move(key_folder)), fs_(&fs) {}

std::string UserSealer::key_folder() const {
  return {};
}

Status UserSealer::check_key_folder() const {
  return {};
}

Result<Bytes> UserSealer::protect(ByteView plain) {
  if (plain.size() > kMaxSealedPlain) return invalid(diag::kSealInputTooLarge);
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB entropy = blob_of(as_bytes(kStateTag));
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return invalid(diag::kSealFailed);
  }
  SystemBuffer owned(out.pbData);
  Bytes result(kSealedMagic.size() + out.cbData);
  std::memcpy(result.data(), kSealedMagic.data(), kSealedMagic.size());
  if (out.cbData != 0) std::memcpy(result.data() + kSealedMagic.size(), out.pbData, out.cbData);
  return result;
}

Result<Bytes> UserSealer::unprotect(ByteView sealed) {
  if (sealed.size() < kSealedMagic.size() ||
      as_text(sealed.first(kSealedMagic.size())) != kSealedMagic) {
    return invalid(diag::kNotSealed);
  }
  // DWORD sizes: nothing this large was ever sealed here.
  if (sealed.size() - kSealedMagic.size() > 0xFFFFFFFFull) return invalid(diag::kUnsealFailed);
  DATA_BLOB in = blob_of(sealed.subspan(kSealedMagic.size()));
  DATA_BLOB entropy = blob_of(as_bytes(kStateTag));
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return invalid(diag::kUnsealFailed);
  }
  SystemBuffer owned(out.pbData);
  Bytes result(out.cbData);
  if (out.cbData != 0) std::memcpy(result.data(), out.pbData, out.cbData);
  return result;
}

}  // namespace kvn::host
