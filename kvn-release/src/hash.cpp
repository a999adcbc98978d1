#include "hash.h"

#include "crypto_init.h"

#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <cstdint>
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

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of every hex digit, -1 for any other byte. A manifest holds hundreds of thousands
// of digests; looked up in a table, their digits cost no mispredicted branch each, which the
// comparisons of ranges did (a fifth of a large manifest's parse).
constexpr std::array<std::int8_t, 256> kNibbles = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

// The same for the lower-case digits alone, which JSON documents must use.
constexpr std::array<std::int8_t, 256> kLowerNibbles = [] {
  std::array<std::int8_t, 256> table = kNibbles;
  for (int c = 'A'; c <= 'F'; ++c) table[c] = -1;
  return table;
}();

int nibble(std::uint8_t c) {
  return kNibbles[c];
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
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::array<char, 64> digest_hex(const Sha256Digest& d) {
  std::array<char, 64> out;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) {
    out[2 * i] = kHexDigits[d.bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[d.bytes[i] & 0xF];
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
    int bad = 0;  // any digit's -1 sets every bit: one test for the whole digest
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = nibble(static_cast<std::uint8_t>(text[2 * i]));
      const int lo = nibble(static_cast<std::uint8_t>(text[2 * i + 1]));
      bad |= hi | lo;
      d.bytes[i] = static_cast<std::uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
    }
    if (bad < 0) return fail(ReleaseError::invalid(diag::kHexBadDigit));
    return d;
  }
  auto bytes = from_hex(text);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != 32) return fail(ReleaseError::invalid(diag::kDigestWrongLength));
  Sha256Digest d;
  std::memcpy(d.bytes.data(), bytes->data(), 32);
  return d;
}

std::expected<Sha256Digest, std::string> read_digest_field(std::string_view text) {
  if (text.size() == 64) {  // the common case: 64 lower-case digits, read in one pass
    Sha256Digest d;
    int bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = kLowerNibbles[static_cast<std::uint8_t>(text[2 * i])];
      const int lo = kLowerNibbles[static_cast<std::uint8_t>(text[2 * i + 1])];
      bad |= hi | lo;
      d.bytes[i] = static_cast<std::uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
    }
    if (bad >= 0) return d;
  }
  // Anything else is read again by the rules below, for the message it deserves.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return std::unexpected(std::string(diag::kDigestUpperCase));
  }
  auto d = digest_from_hex(text);
  if (!d) return std::unexpected(d.error().display());
  return *d;
}

}  // namespace kvn
