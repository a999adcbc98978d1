/*
 * Owns an OpenSSL ed25519 key and signs with it. Making and loading a key both end in the private
 * constructor, which takes over the handle and keeps a copy of the raw public key. The key id and
 * trust entries come from that copy, while PEM export and signing need the handle, which a
 * moved-from object no longer has. Failures to make or load a key come back as ToolError; those in
 * the constructor, export or signing throw.
 */
#include "signing_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <stdexcept>

#include "hash.h"
#include "shown_name.h"

namespace kst {
namespace {

EVP_PKEY* pk(void* p) {
  return static_cast<EVP_PKEY*>(p);
}

}  // namespace

SigningKey::SigningKey(void* pkey) : pkey_(pkey) {
  std::size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pk(pkey_), public_key_.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("cannot read the ed25519 public key");
  }
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : pkey_(other.pkey_), public_key_(other.public_key_) {
  // Leaves one owner, so the key is not freed twice; EVP_PKEY_free does nothing on null.
  other.pkey_ = nullptr;
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test, assigning a key to itself would free the handle and then keep it.
  if (this != &other) {
    EVP_PKEY_free(pk(pkey_));
    pkey_ = other.pkey_;
    public_key_ = other.public_key_;
    other.pkey_ = nullptr;
  }
  return *this;
}

SigningKey::~SigningKey() {
  EVP_PKEY_free(pk(pkey_));
}

ToolResult<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(ToolError::failed(std::string("cannot make an ed25519 key")));
  return SigningKey(key);
}

ToolResult<SigningKey> SigningKey::load(const fs::path& pem_path) {
  // The limit also keeps the size well within the `int` that BIO_new_mem_buf takes.
  auto text = read_file_limited(pem_path, 64 * 1024);
  if (!text) return std::unexpected(ToolError::failed(text.error().display()));
  // The BIO reads `text` in place without a copy, so the buffer must stay intact until the key has
  // been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  std::memset(text->data(), 0, text->size());
  if (key == nullptr) {
    return std::unexpected(
        ToolError::failed(shown_name(path_text(pem_path)) + ": not a PEM private key"));
  }
  // PEM can hold other key types, such as RSA, which parse without error. No SigningKey owns the
  // handle yet, so it is freed by hand here.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::unexpected(
        ToolError::failed(shown_name(path_text(pem_path)) + ": not an ed25519 key"));
  }
  return SigningKey(key);
}

std::string SigningKey::key_id() const {
  return kvn::key_id_of(public_key_);
}

std::string SigningKey::trust_line(std::string_view label) const {
  std::string line = key_id() + " " + kvn::to_hex(public_key_);
  // Appended, not `" " + string`: GCC 12 at -O3 raises a false -Wrestrict on the latter.
  if (!label.empty()) line.append(" ").append(label);
  return line;
}

kvn::TrustRoots SigningKey::as_trust_roots(std::string_view label) const {
  kvn::TrustKey k;
  k.key_id = key_id();
  k.label = std::string(label);
  k.public_key = public_key_;
  return kvn::TrustRoots{{k}};
}

std::string SigningKey::private_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pk(pkey_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied before that memory is wiped and
  // released. The string returned holds the private key unencrypted.
  std::string pem(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return pem;
}

std::string SigningKey::signature_document(kvn::ByteView manifest_bytes) const {
  kvn::Bytes message = kvn::signed_message(manifest_bytes);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  // What is signed is the result of signed_message, not the bare manifest bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk(pkey_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    throw std::runtime_error("cannot sign the manifest");
  }
  return "{\n  \"format\": \"" + std::string(kvn::kSignatureFormat) + "\",\n  \"keyId\": \"" +
         key_id() + "\",\n  \"ed25519\": \"" + kvn::to_hex(sig) + "\"\n}\n";
}

}  // namespace kst
