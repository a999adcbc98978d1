// OpenSSL is set up once, before its first use, without reading any configuration file: the
// OPENSSL_CONF variable or a writable configuration folder must not be able to load modules
// into the program or change how it verifies anything.
#pragma once

namespace kvn {

void ensure_crypto_ready();

}  // namespace kvn
