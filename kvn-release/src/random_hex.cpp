/*
 * Draws bytes from OpenSSL's generator and spells each as two hex digits, high half first, so 0x3F
 * becomes "3f".
 */
#include "random_hex.h"

#include <openssl/rand.h>

#include <vector>

#include "crypto_init.h"

namespace kvn {

std::optional<std::string> random_hex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  ensure_crypto_ready();
  std::vector<unsigned char> bits(bytes);
  // Any result but 1 yields nothing, so unfilled bytes never become text.
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return std::nullopt;
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : bits) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace kvn
