// Sealing on POSIX: AES-256-GCM under a random key that belongs to the user. The key file sits
// in the user's data folder, private to the user, so a blob copied from another user's
// installation does not open here, and any change to a blob is detected.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "crypto_init.h"
#include "diag_codes.h"
#include "host/host_codes.h"
#include "install/layout.h"
#include "platform/fs.h"
#include "sealer.h"

namespace kvn::host {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 4 + kNonceSize;  // magic and nonce

// Wiped when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::unexpected<ReleaseError> invalid(const char* code) {
  return fail(ReleaseError::invalid(code));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string default_key_folder() {
  // The base directory specification ignores a relative XDG_DATA_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/kestrune";
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') home = env;
  if (home.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  return home + "/.local/share/kestrune";
}

// Creates the folder and its missing ancestors, each private to the user, and flushes the
// entry of each it made: a key in a folder that a power cut takes back is lost with every file
// sealed by it. An existing folder is left as it is.
bool make_private_folder(FileSystem& fs, const std::string& folder) {
  const std::string parent = parent_of(folder);
  auto made = fs.create_private_directory(folder);
  if (!made && made.error().not_found) {
    if (parent.empty() || parent == folder || !make_private_folder(fs, parent)) return false;
    made = fs.create_private_directory(folder);
  }
  if (!made) return made.error().already_exists;
  return parent.empty() || parent == folder || fs.sync_directory(parent).has_value();
}

struct KeyRead {
  std::optional<Key> key;
  bool missing = false;
};

// Reads the key file. A link, a non-file, a file of another size, another owner's file or one
// that others may read is no key of this user's.
KeyRead read_key(FileSystem& fs, const std::string& path) {
  auto file = fs.open_private(path);
  if (!file) return {std::nullopt, file.error().not_found};
  Key key;
  auto got = (*file)->read_at(0, key.bytes);
  if (!got || *got != kKeySize) return {};
  std::array<std::uint8_t, 1> more{};
  auto past = (*file)->read_at(kKeySize, more);
  if (!past || *past != 0) return {};
  return {std::move(key), false};
}

// Puts a fresh key in place unless one is there already. The key is written whole to a
// private temporary file first and then hard-linked to its name, which fails when the name
// exists: of two processes creating the key at once, one wins and both then read its key.
bool create_key(FileSystem& fs, const std::string& folder, const std::string& path) {
  if (!make_private_folder(fs, folder)) return false;
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return false;
  const std::string temp = path + ".tmp-" + next_token();
  auto file = fs.create_new_file(temp, Access::OwnerOnly);
  if (!file) return false;
  bool written = (*file)->write(key.bytes) && (*file)->sync();
  written = (*file)->close() && written;
  file->reset();
  bool placed = false;
  bool ours = false;
  if (written) {
    auto linked = fs.hard_link(temp, path);
    ours = linked.has_value();
    placed = ours || linked.error().already_exists;
  }
  (void)fs.remove_file(temp);
  // The key's name must survive a power cut before anything is sealed with it. A key of ours
  // whose folder cannot be flushed goes again, so that no later run trusts one that may not
  // last; one another process made is theirs to keep.
  if (placed && !fs.sync_directory(folder)) {
    if (ours) (void)fs.remove_file(path);
    return false;
  }
  return placed;
}

}  // namespace

UserSealer::UserSealer(std::string key_folder, FileSystem& fs)
    : key_folder_(std::move(key_folder)), fs_(&fs) {}

std::string UserSealer::key_folder() const {
  return without_trailing_slashes(key_folder_.empty() ? default_key_folder() : key_folder_);
}

Status UserSealer::check_key_folder() const {
  const std::string folder = key_folder();
  if (folder.empty()) return {};  // no key can be had: sealing says so itself
  bool at_folder = true;
  for (std::string at = folder;; at = parent_of(at)) {
    auto owned = fs_->ownership(at);
    if (owned) {
      // The key folder itself must be this user's: one of root's in a player's home is what
      // a run with sudo leaves, and it locks the player out.
      const bool fit = owned->owner == Owner::CurrentUser ||
                       (!at_folder && owned->owner == Owner::Administrator);
      if (!fit) return fail(ReleaseError::unsafe(diag::kSealFolderOfAnother));
      return {};
    }
    if (!owned.error().not_found) return {};  // what cannot be seen is sealing's to report
    at_folder = false;
    const std::string parent = parent_of(at);
    if (parent.empty() || parent == at) return {};
  }
}

Result<Bytes> UserSealer::protect(ByteView plain) {
  if (plain.size() > kMaxSealedPlain) return invalid(diag::kSealInputTooLarge);
  ensure_crypto_ready();
  const std::string folder = key_folder();
  if (folder.empty()) return invalid(diag::kSealFailed);
  if (auto fit = check_key_folder(); !fit) return fail(std::move(fit.error()));
  const std::string key_path = path_join(folder, kSealKeyFileName);
  KeyRead read = read_key(*fs_, key_path);
  if (!read.key && read.missing && create_key(*fs_, folder, key_path)) {
    read = read_key(*fs_, key_path);
  }
  if (!read.key) return invalid(diag::kSealFailed);

  Bytes out(kHeaderSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kSealedMagic.data(), kSealedMagic.size());
  std::uint8_t* nonce = out.data() + kSealedMagic.size();
  std::uint8_t* body = out.data() + kHeaderSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return invalid(diag::kSealFailed);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, read.key->bytes.data(),
                               nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, as_bytes(kStateTag).data(),
                              static_cast<int>(kStateTag.size())) == 1;
  // The size limit keeps the length within an int.
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), static_cast<int>(plain.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           body + plain.size()) == 1;
  if (!ok) return invalid(diag::kSealFailed);
  return out;
}

Result<Bytes> UserSealer::unprotect(ByteView sealed) {
  if (sealed.size() < kSealedMagic.size() ||
      as_text(sealed.first(kSealedMagic.size())) != kSealedMagic) {
    return invalid(diag::kNotSealed);
  }
  // Too short to hold a nonce and a tag, or longer than anything protect makes: not ours.
  if (sealed.size() < kHeaderSize + kTagSize ||
      sealed.size() - kHeaderSize - kTagSize > kMaxSealedPlain) {
    return invalid(diag::kUnsealFailed);
  }
  ensure_crypto_ready();
  const std::string folder = key_folder();
  if (folder.empty()) return invalid(diag::kUnsealFailed);
  KeyRead read = read_key(*fs_, path_join(folder, kSealKeyFileName));
  if (!read.key) return invalid(diag::kUnsealFailed);

  const std::uint8_t* nonce = sealed.data() + kSealedMagic.size();
  ByteView body = sealed.subspan(kHeaderSize, sealed.size() - kHeaderSize - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + sealed.size() - kTagSize, kTagSize);

  Bytes plain(body.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, read.key->bytes.data(),
                               nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, as_bytes(kStateTag).data(),
                              static_cast<int>(kStateTag.size())) == 1;
  if (ok && !body.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body.data(),
                           static_cast<int>(body.size())) == 1;
  }
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                           tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return invalid(diag::kUnsealFailed);
  }
  return plain;
}

}  // namespace kvn::host
