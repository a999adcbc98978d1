/*
 * Builds what release tests need without a server: a manifest whose numbers agree, ed25519
 * signatures made with OpenSSL, and a source that answers from a map. A SigningKey generates its
 * key pair or loads it from a PEM file, and keeps the raw public half, from which the key id and
 * the trust line are made. signature_document signs what signed_message() makes of the manifest
 * bytes and wraps the hex signature in JSON together with the key id.
 */
#include "test_release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

#include "build_paths.h"
#include "manifest_head.h"
#include "test_codes.h"

namespace kvn::test {
namespace {

Sha256Digest digest_of(std::string_view s) { return sha256(as_bytes(s)); }

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

Bytes raw_public_key(EVP_PKEY* key) {
  Bytes pub(32);
  std::size_t len = pub.size();
  // `len` goes in as the buffer's size and comes back as the bytes written. A PEM key with no raw
  // 32-byte public half, such as an RSA key, is refused here.
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("cannot read the public key");
  }
  return pub;
}

}  // namespace

Manifest sample_manifest() {
  Manifest m = manifest_head(7);
  m.created_utc = "2026-01-01T00:00:00Z";
  m.not_after = "2027-01-01T00:00:00Z";
  m.native_build = "1.4.2";
  m.content_version = "c-2026.01";
  m.launch_exe = *check_release_path("bin/Kestrune.exe");
  m.packs = {{digest_of("pack0"), 1000}, {digest_of("pack1"), 50}};
  // These numbers depend on those of the packs and files, so change them together. The stored
  // parts fill the packs: 400 + 600 = 1000 in pack 0, where the second starts at 400, and 50 in
  // pack 1.
  m.chunks = {
      {digest_of("c0"), 400, 0, 0, 400, Codec::Raw},
      {digest_of("c1"), 900, 0, 400, 600, Codec::Zstd},
      {digest_of("c2"), 50, 1, 0, 50, Codec::Raw},
  };
  FileEntry exe;
  exe.path = *check_release_path("bin/Kestrune.exe");
  exe.size = 1300;
  exe.sha256 = digest_of("exe");
  // Chunks 0 and 1 unpack to 400 + 900 = 1300 bytes, the file's size.
  exe.chunks = {0, 1};
  FileEntry empty;
  empty.path = *check_release_path("data/empty.txt");
  empty.sha256 = digest_of("");
  FileEntry cfg;
  cfg.path = *check_release_path("data/settings.cfg");
  cfg.size = 100;
  cfg.sha256 = digest_of("cfg");
  cfg.prefix_hex = "efbbbf";
  cfg.is_mutable = true;
  // The same chunk twice: 2 * 50 = 100 bytes, the size above, which leaves the prefix out of the
  // sum.
  cfg.chunks = {2, 2};
  m.files = {exe, empty, cfg};
  return m;
}

std::string manifest_text(const Manifest& m) {
  Bytes b = canonical_bytes(m);
  return std::string(as_text(b)) + "\n";
}

SigningKey::SigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // Each step runs only if the one before it succeeded. EVP_PKEY_CTX_free accepts null, so one
  // branch serves all three failures.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot make an ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  public_key_ = raw_public_key(key);
}

SigningKey::SigningKey(const std::string& pem_path) {
  std::FILE* f = std::fopen(pem_path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + pem_path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) throw std::runtime_error("cannot read " + pem_path);
  key_ = key;
  public_key_ = raw_public_key(key);
}

SigningKey::~SigningKey() { EVP_PKEY_free(as_pkey(key_)); }

std::string SigningKey::key_id() const { return key_id_of(public_key_); }

std::string SigningKey::trust_line(std::string_view label) const {
  return key_id() + " " + to_hex(public_key_) + " " + std::string(label) + "\n";
}

Bytes SigningKey::sign_raw(ByteView message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // named digest. It also has no streaming form, hence the single EVP_DigestSign call over the
  // whole message.
  bool ok = ctx != nullptr &&
            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_pkey(key_)) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("cannot sign");
  return sig;
}

std::string SigningKey::signature_document(ByteView manifest_bytes) const {
  Bytes sig = sign_raw(signed_message(manifest_bytes));
  return "{\n  \"format\": \"kestrune-release-signature/1\",\n  \"keyId\": \"" + key_id() +
         "\",\n  \"ed25519\": \"" + to_hex(sig) + "\"\n}\n";
}

std::string source_path(std::string_view relative) {
  return std::string(source_dir()) + "/" + std::string(relative);
}

Result<PointerTarget> MemorySource::fetch_pointer(std::string_view, std::string_view,
                                                  std::chrono::milliseconds) {
  // `releases` is keyed by version and holds no pointers, so a test cannot learn the current
  // version from this source.
  return fail(ReleaseError::not_found("no pointer in memory"));
}

Result<ManifestDocuments> MemorySource::fetch_manifest(std::string_view, std::uint32_t version) {
  // Counted before the lookup, so that requests for a version that is not there count too.
  ++manifest_fetches;
  auto it = releases.find(version);
  if (it == releases.end()) return fail(ReleaseError::not_found(test::kNotServed));
  return it->second;
}

Result<Bytes> MemorySource::fetch_range(const Sha256Digest&, std::uint64_t, std::uint64_t) {
  // pack_reader() hands out this same object, so a caller that goes on to read pack data gets this
  // failure for every range.
  return fail(ReleaseError::not_found(test::kNotServed));
}

}  // namespace kvn::test
