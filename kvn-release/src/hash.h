// SHA-256 digests and the hex codec in which digests, key ids and object names travel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kvn {

struct Sha256Digest {
  std::array<std::uint8_t, 32> bytes{};

  bool operator==(const Sha256Digest&) const = default;
  ByteView view() const { return bytes; }
};

// The digest is already uniformly distributed, so its first eight bytes make a good hash.
struct DigestHash {
  std::size_t operator()(const Sha256Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.bytes.data(), sizeof h);
    return h;
  }
};

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

// Streaming SHA-256 for data produced block by block. Holds only the block state.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(ByteView data);
  // Consumes the hasher: after finish() only destruction or assignment is allowed.
  Sha256Digest finish() &&;

 private:
  EVP_MD_CTX* ctx_;
};

std::string to_hex(ByteView data);
inline std::string to_hex(const Sha256Digest& d) { return to_hex(d.view()); }
// A digest's 64 hex digits without an allocation, for writers of many digests (a manifest).
std::array<char, 64> digest_hex(const Sha256Digest& d);
Result<Bytes> from_hex(std::string_view text);
Result<Sha256Digest> digest_from_hex(std::string_view text);

// The rule for a "sha256" field inside a JSON document: lower case only, then digest_from_hex.
// On failure the JSON reader's message: diag::kDigestUpperCase for upper case, else the hex error's
// display.
std::expected<Sha256Digest, std::string> read_digest_field(std::string_view text);

}  // namespace kvn
