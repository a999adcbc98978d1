// The release signing key: an ed25519 private key kept as PEM (PKCS#8) outside the repository.
// The tool makes it (keygen), reads it (publish) and signs manifests with it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bytes.h"
#include "file_io.h"
#include "tool_error.h"
#include "trust.h"

namespace kst {

class SigningKey {
 public:
  // A new key from the system's random source.
  static ToolResult<SigningKey> generate();
  // Reads a PEM private key; anything but an ed25519 key is refused.
  static ToolResult<SigningKey> load(const fs::path& pem_path);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  std::string key_id() const;
  // The key as the trust-roots text lists it: key id, public key hex, label.
  std::string trust_line(std::string_view label) const;
  // The same key as a one-key TrustRoots value (built directly, so also for the refused test key).
  kvn::TrustRoots as_trust_roots(std::string_view label) const;
  // The PKCS#8 PEM text of the private key.
  std::string private_pem() const;
  // The signature document (format, keyId, ed25519) over the signed message of the manifest.
  std::string signature_document(kvn::ByteView manifest_bytes) const;

 private:
  explicit SigningKey(void* pkey);
  void* pkey_ = nullptr;  // EVP_PKEY
  std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace kst
