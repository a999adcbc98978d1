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

 private:
  std::string key_folder_;
  FileSystem* fs_;
};

}  // namespace kvn::host
