// Helpers for tests of the release formats: a valid manifest to mutate, signing keys made at
// run time, and an in-memory release source.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "bytes.h"
#include "manifest/manifest.h"
#include "net/release_source.h"
#include "trust.h"

namespace kvn::test {

// A small valid manifest: two packs, three chunks (raw and zstd), three files, one empty.
Manifest sample_manifest();
// Its canonical text with the final line feed: what parse_manifest accepts.
std::string manifest_text(const Manifest& m);

// An ed25519 key pair made when the test runs; never stored.
class SigningKey {
 public:
  SigningKey();
  // Loads a PEM private key, such as the developers' refused test key.
  explicit SigningKey(const std::string& pem_path);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  ByteView public_key() const { return public_key_; }
  std::string key_id() const;
  std::string trust_line(std::string_view label = "test key") const;
  // A raw 64-byte ed25519 signature of `message`.
  Bytes sign_raw(ByteView message) const;
  // The signature document of a manifest, as the content server holds it.
  std::string signature_document(ByteView manifest_bytes) const;

 private:
  void* key_;  // EVP_PKEY
  Bytes public_key_;
};

// Path of a file in the source tree.
std::string source_path(std::string_view relative);

// A release source that serves documents from memory.
class MemorySource : public ReleaseSource, public PackReader {
 public:
  std::map<std::uint32_t, ManifestDocuments> releases;
  int manifest_fetches = 0;

  Result<PointerTarget> fetch_pointer(std::string_view, std::string_view,
                                      std::chrono::milliseconds) override;
  Result<ManifestDocuments> fetch_manifest(std::string_view package,
                                           std::uint32_t version) override;
  PackReader& pack_reader() override { return *this; }
  Result<Bytes> fetch_range(const Sha256Digest&, std::uint64_t, std::uint64_t) override;
};

}  // namespace kvn::test
