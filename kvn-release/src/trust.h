// Trust roots and signature documents: a manifest is trusted only when a compiled-in ed25519
// key signed its exact bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "manifest/pointer.h"
#include "net/release_source.h"

namespace kvn {

inline constexpr std::string_view kSignatureFormat = "kestrune-release-signature/1";
inline constexpr std::string_view kSignedMessagePrefix = "kestrune-update-manifest/1\n";
inline constexpr std::size_t kMaxSignatureBytes = 4096;
inline constexpr std::size_t kMaxTrustKeys = 8;
// Key id of the developers' test key (tests/keys). Releases signed with it are never trusted by
// this program, whatever trust roots it is built with.
inline constexpr std::string_view kRefusedTestKeyId = "f89fbb1fe8f94f3b";

struct TrustKey {
  std::string key_id;  // 16 lower-case hex characters
  std::string label;
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const TrustKey&) const = default;
};

struct TrustRoots {
  std::vector<TrustKey> keys;
};

// Key id of a public key: hex of the first 8 bytes of its SHA-256.
std::string key_id_of(ByteView public_key);

Result<TrustRoots> parse_trust_roots(std::string_view text);

// The exact bytes a release signature covers: the prefix line, then the manifest bytes.
Bytes signed_message(ByteView manifest_bytes);

Result<TrustKey> verify_signature(const TrustRoots& roots, ByteView manifest_bytes,
                                  ByteView signature_bytes);

struct VerifiedRelease {
  Manifest manifest;
  Bytes manifest_bytes;
  Bytes signature_bytes;
};

// Fetches the release the pointer names and checks, in this order: digest, signature, manifest
// reading, version.
Result<VerifiedRelease> verify_release(ReleaseSource& source, const TrustRoots& roots,
                                       std::string_view package, const PointerTarget& target);

}  // namespace kvn
