// The state sealer: binds the engine's state files (stored manifests, the rollback record) to
// the current user. Blob = "SUD1" + the sealed bytes. Win32: CryptProtectData under the state
// tag. POSIX: AES-256-GCM under a random per-user key kept in $XDG_DATA_HOME/kestrune/, with the
// state tag as additional authenticated data.
#pragma once

#include <string>

#include "update_context.h"

namespace kvn::host {

class UserSealer : public Sealer {
 public:
  // POSIX: the key lives in `key_folder`; empty means the user's default
  // ($XDG_DATA_HOME/kestrune, else ~/.local/share/kestrune). Ignored on Windows.
  explicit UserSealer(std::string key_folder = {});
  Result<Bytes> protect(ByteView plain) override;
  Result<Bytes> unprotect(ByteView sealed) override;

 private:
  std::string key_folder_;
};

}  // namespace kvn::host
