// The state sealer: binds the engine's state files (stored manifests, the rollback record) to
// the current user. Blob = "SUD1" + the sealed bytes. Win32: CryptProtectData under the state
// tag. POSIX: AES-256-GCM under a random per-user key kept in $XDG_DATA_HOME/kestrune/, with the
// state tag as additional authenticated data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "update_context.h"

namespace kvn::host {

// What both forms share. The tag is bound into every blob; changing it orphans all sealed state.
inline constexpr std::string_view kSealedMagic = "SUD1";
inline constexpr std::string_view kStateTag = "kestrune-client-state-sealing/1";
static_assert(kStateTag.size() == 31);
inline constexpr std::size_t kMaxSealedPlain = 67'108'864;
// POSIX: the per-user key file inside the key folder (32 random bytes, mode 0600).
inline constexpr std::string_view kSealKeyFileName = "state-seal.key";

class UserSealer : public Sealer {
 public:
  // POSIX: the key lives in `key_folder`; empty means the user's default
  // ($XDG_DATA_HOME/kestrune, else ~/.local/share/kestrune), and is read and made through `fs`.
  // Both are ignored on Windows.
  explicit UserSealer(std::string key_folder = {}, FileSystem& fs = FileSystem::native());
  Result<Bytes> protect(ByteView plain) override;
  Result<Bytes> unprotect(ByteView sealed) override;

  // POSIX: the folder the key is kept in, as given or found; empty when there is none (and
  // always on Windows, where the system keeps the user's keys).
  std::string key_folder() const;
  // Whether this user may keep its key there: the folder must be the current user's own, and
  // while it is missing, so must the nearest folder above it that exists (or an
  // administrator's: a system folder such as /tmp). A run as root with a player's HOME (sudo
  // keeps it) would otherwise make the player's key folder root's, and every later run of the
  // player could no longer seal its state. Unsafe diag::kSealFolderOfAnother when not; nothing
  // is made before this holds. Always fine on Windows.
  Status check_key_folder() const;

 private:
  std::string key_folder_;
  FileSystem* fs_;
};

}  // namespace kvn::host
