/*
 * Runs OpenSSL's setup under a once flag; a failed attempt throws and the next call retries.
 */
#include "crypto_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>
#include <new>

namespace kvn {

void ensure_crypto_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) throw std::bad_alloc();
  });
}

}  // namespace kvn
