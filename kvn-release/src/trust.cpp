/*
 * Turns trust root text into a list of ed25519 keys and decides whether a fetched release may be
 * used. parse_trust_roots splits the text into lines and tokens and hands each non-blank line to
 * parse_key_line, which appends to the shared TrustRoots. verify_release then drives a release
 * through digest, signature, parsing and version, and stops at the first failure. verify_signature
 * does the middle step: it picks the key by id and checks the bytes that signed_message builds.
 */
#include "trust.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypto_init.h"
#include "diag_codes.h"
#include "json/flat_record.h"

namespace kvn {
namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one non-space code point.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length, and 0x7F >> len masks off its marker bits. For C2 A0, 0xC2 >>
  // 5 is 6, so len is 2; 0xC2 & 0x1F is 2, and 2 << 6 | 0x20 gives 0xA0, a no-break space. A stray
  // continuation byte gets length 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh and can
    // still be a space that ends a token.
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The tokens are views into `line` and must not outlive its text. next_code_point moves `i`, so
// `at` keeps where the code point began: a token ends there, before a space of several bytes.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    std::size_t at = i;
    bool space = is_space(next_code_point(line, i));
    if (space && in_token) tokens.push_back(line.substr(start, at - start));
    if (!space && !in_token) start = at;
    in_token = !space;
  }
  if (in_token) tokens.push_back(line.substr(start));
  return tokens;
}

// Expects the key id, the key in hex, then an optional label whose words are joined by single
// spaces. Nothing is added to `roots` unless the whole line is accepted.
Status parse_key_line(const std::vector<std::string_view>& tokens, TrustRoots& roots) {
  if (tokens.size() < 2) return fail(ReleaseError::invalid(diag::kTrustLineIncomplete));
  auto key = from_hex(tokens[1]);
  if (!key) return fail(std::move(key.error()));
  if (key->size() != 32) return fail(ReleaseError::invalid(diag::kPublicKeyWrongLength));
  // The id is recomputed from the key and compared as exact text, so a listed id cannot name a
  // different key. The repeat and test key checks in parse_trust_roots rely on this.
  if (tokens[0] != key_id_of(*key)) return fail(ReleaseError::invalid(diag::kKeyIdNotOfKey));
  TrustKey k;
  k.key_id = std::string(tokens[0]);
  std::memcpy(k.public_key.data(), key->data(), 32);
  for (std::size_t t = 2; t < tokens.size(); ++t) {
    if (t > 2) k.label += ' ';
    k.label += tokens[t];
  }
  roots.keys.push_back(std::move(k));
  return {};
}

// verify_signature reads the fields by position (0 format, 1 keyId, 2 ed25519), so a change of
// order here must be made there too.
constexpr json::FieldSpec kSignatureSchema[] = {
    {"format", json::FieldType::String, true},
    {"keyId", json::FieldType::String, true},
    {"ed25519", json::FieldType::String, true},
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    ByteView signature) {
  ensure_crypto_ready();
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // Ed25519 hashes internally, so no digest is named, and OpenSSL offers it only as a one-shot
  // call over the whole message. Only a result of 1 is success; 0 and negative results both count
  // as not verified.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

std::string key_id_of(ByteView public_key) {
  Sha256Digest d = sha256(public_key);
  return to_hex(ByteView(d.bytes.data(), 8));
}

// One bad line fails the whole text, so a caller never gets a partial list. The count is checked
// after the last line: 8 keys pass, 9 fail. Text with only blanks and comments is a signature
// error, unlike the other refusals made here, which are invalid input.
Result<TrustRoots> parse_trust_roots(std::string_view text) {
  TrustRoots roots;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A '#' anywhere cuts the line, even inside a label: "id key build #2" keeps the label
    // "build". Without one, find gives npos and the line stays whole.
    line = line.substr(0, line.find('#'));
    auto tokens = tokens_of(line);
    if (tokens.empty()) continue;
    if (auto s = parse_key_line(tokens, roots); !s) return fail(std::move(s.error()));
  }
  if (roots.keys.size() > kMaxTrustKeys) {
    return fail(ReleaseError::invalid(diag::kTooManyTrustKeys));
  }
  if (roots.keys.empty()) return fail(ReleaseError::signature(diag::kNoTrustKeys));
  for (std::size_t i = 0; i < roots.keys.size(); ++i) {
    if (roots.keys[i].key_id == kRefusedTestKeyId) {
      return fail(ReleaseError::invalid(diag::kTestKeyInRoots));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (roots.keys[j].key_id == roots.keys[i].key_id) {
        return fail(ReleaseError::invalid(diag::kKeyIdRepeated));
      }
    }
  }
  return roots;
}

Bytes signed_message(ByteView manifest_bytes) {
  Bytes message;
  message.reserve(kSignedMessagePrefix.size() + manifest_bytes.size());
  message.insert(message.end(), kSignedMessagePrefix.begin(), kSignedMessagePrefix.end());
  message.insert(message.end(), manifest_bytes.begin(), manifest_bytes.end());
  return message;
}

// Every failure here is a signature error, whatever the cause, and the size limit applies before
// the document is parsed. The result is a copy of the key that signed, so it does not depend on
// `roots` staying alive.
Result<TrustKey> verify_signature(const TrustRoots& roots, ByteView manifest_bytes,
                                  ByteView signature_bytes) {
  auto bad = [](const char* code) { return fail(ReleaseError::signature(code)); };
  if (signature_bytes.size() > kMaxSignatureBytes) return bad(diag::kSignatureDocumentTooLong);
  auto doc = json::read_flat_record(signature_bytes, kSignatureSchema, /*allow_array_form=*/true);
  if (!doc) return bad(diag::kSignatureDocumentMalformed);
  const auto& v = *doc;
  if (v[0].text != kSignatureFormat) return bad(diag::kSignatureFormatUnknown);
  const TrustKey* key = nullptr;
  // The first match is enough because parse_trust_roots refuses repeated ids.
  for (const TrustKey& k : roots.keys) {
    if (k.key_id == v[1].text) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return bad(diag::kSignerNotTrusted);
  auto signature = from_hex(v[2].text);
  if (!signature) return bad(diag::kSignatureNotHex);
  if (signature->size() != 64) return bad(diag::kSignatureWrongLength);
  if (!ed25519_verify(key->public_key, signed_message(manifest_bytes), *signature)) {
    return bad(diag::kSignatureDoesNotVerify);
  }
  return *key;
}

Result<VerifiedRelease> verify_release(ReleaseSource& source, const TrustRoots& roots,
                                       std::string_view package, const PointerTarget& target) {
  auto docs = source.fetch_manifest(package, target.version);
  if (!docs) return fail(std::move(docs.error()));
  // This ties the bytes to the pointer before anything reads them. A validly signed manifest of
  // another release fails here.
  if (sha256(docs->manifest) != target.manifest_sha256) {
    return fail(ReleaseError::mismatch(diag::kManifestDigestNotPointed));
  }
  if (auto key = verify_signature(roots, docs->manifest, docs->signature); !key) {
    return fail(std::move(key.error()));
  }
  auto manifest = parse_manifest(docs->manifest);
  if (!manifest) return fail(std::move(manifest.error()));
  // The pointer states version and digest separately, so a matching digest does not prove that the
  // version inside the manifest is the one asked for.
  if (manifest->version != target.version) {
    return fail(ReleaseError::mismatch(diag::kManifestVersionNotPointed));
  }
  // The raw bytes are moved out last, since the checks above still read them, and are returned
  // unchanged because the signature covers them rather than the parsed form.
  return VerifiedRelease{std::move(*manifest), std::move(docs->manifest),
                         std::move(docs->signature)};
}

}  // namespace kvn
