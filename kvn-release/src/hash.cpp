/*
 * Computes SHA-256 digests through OpenSSL, in one call or streamed, and converts bytes to and
 * from hex text. Both hashing paths run ensure_crypto_ready() before their first OpenSSL call and
 * throw when OpenSSL fails, while malformed hex comes back as an error value. A streaming hasher
 * owns one context from construction until finish() or destruction frees it. The digest readers
 * are layered: read_digest_field() adds a case rule to digest_from_hex(), which leaves text of
 * unusual length to from_hex().
 */
#include "hash.h"

#include "crypto_init.h"

#include <openssl/evp.h>

#include <cassert>
#include <new>

#include "diag_codes.h"

namespace kvn {
namespace {

EVP_MD_CTX* new_sha256_ctx() {
  ensure_crypto_ready();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A null context skips the init call, and EVP_MD_CTX_free accepts null, so one cleanup serves
  // both failures.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();  // OpenSSL only fails here when it cannot allocate
  }
  return ctx;
}

int nibble(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  ensure_crypto_ready();
  Sha256Digest d;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.bytes.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  assert(len == d.bytes.size());
  return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(new_sha256_ctx()) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(other.ctx_) {
  // Leaves a single owner; the destructor's free of null does nothing.
  other.ctx_ = nullptr;
}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256Hasher::update(ByteView data) {
  assert(ctx_ != nullptr);
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Digest Sha256Hasher::finish() && {
  assert(ctx_ != nullptr);
  Sha256Digest d;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, d.bytes.data(), &len) != 1) throw std::bad_alloc();
  EVP_MD_CTX_free(ctx_);
  // Cleared so that the destructor does not free the context again.
  ctx_ = nullptr;
  return d;
}

std::string to_hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(ReleaseError::invalid(diag::kHexOddLength));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(static_cast<std::uint8_t>(text[2 * i]));
    int lo = nibble(static_cast<std::uint8_t>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return fail(ReleaseError::invalid(diag::kHexBadDigit));
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<Sha256Digest> digest_from_hex(std::string_view text) {
  if (text.size() == 64) {  // the common case, decoded without a temporary buffer
    Sha256Digest d;
    for (std::size_t i = 0; i < 32; ++i) {
      int hi = nibble(static_cast<std::uint8_t>(text[2 * i]));
      int lo = nibble(static_cast<std::uint8_t>(text[2 * i + 1]));
      if (hi < 0 || lo < 0) return fail(ReleaseError::invalid(diag::kHexBadDigit));
      d.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
  }
  // Other lengths are decoded first so that the more specific error wins: "abc" is odd, "zz" has a
  // bad digit, "abcd" yields two bytes and is the wrong length.
  auto bytes = from_hex(text);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != 32) return fail(ReleaseError::invalid(diag::kDigestWrongLength));
  Sha256Digest d;
  std::memcpy(d.bytes.data(), bytes->data(), 32);
  return d;
}

std::expected<Sha256Digest, std::string> read_digest_field(std::string_view text) {
  // Checked before decoding because nibble() accepts upper case; even "G" gets this message, not
  // the bad-digit one.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return std::unexpected(std::string(diag::kDigestUpperCase));
  }
  auto d = digest_from_hex(text);
  if (!d) return std::unexpected(d.error().display());
  return *d;
}

}  // namespace kvn
