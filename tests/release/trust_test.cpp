/*
 * Tests the chain of trust from the text of trusted keys, through a signature document, to a whole
 * release. Keys are generated afresh, apart from one read from a file that must be refused as a
 * root. SignatureTest builds roots from two keys and checks signatures against them;
 * VerifyReleaseTest extends it with an in-memory source and checks that a release matches its
 * pointer. Each outcome helper turns success or refusal into one string, so a case also pins which
 * check refused.
 */
#include "trust.h"

#include <gtest/gtest.h>

#include <memory>

#include "diag_codes.h"
#include "manifest/manifest_codes.h"
#include "test_codes.h"
#include "test_release.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::SigningKey;

std::string roots_outcome(std::string_view text) {
  auto r = parse_trust_roots(text);
  if (!r) return r.error().display();
  return "ok " + std::to_string(r->keys.size());
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// A new key whose id holds a hex letter, for the cases where the upper-cased id must differ
// from the id: about one random id in two thousand is all digits.
std::unique_ptr<SigningKey> key_with_letter_in_id() {
  auto key = std::make_unique<SigningKey>();
  while (upper(key->key_id()) == key->key_id()) key = std::make_unique<SigningKey>();
  return key;
}

TEST(TrustRootsTest, ParsesKeyLinesCommentsAndLabels) {
  SigningKey a, b;
  // The first key line puts its comment directly after the hex digits, with no blank, and ends in
  // CR LF; the second separates its fields with a tab and several blanks. The run of blanks inside
  // the label collapses to single spaces, giving "release key two".
  std::string text = "# header\r\n\n   \t\n" + a.key_id() + "  " + upper(to_hex(a.public_key())) +
                     "#no label\r\n" + b.key_id() + "\t" + to_hex(b.public_key()) +
                     "  release   key\xC2\xA0two  # note";  // no final line feed
  auto roots = parse_trust_roots(text);
  ASSERT_TRUE(roots) << roots.error().display();
  ASSERT_EQ(roots->keys.size(), 2u);
  EXPECT_EQ(roots->keys[0].key_id, a.key_id());
  EXPECT_EQ(roots->keys[0].label, "");
  EXPECT_TRUE(
      std::equal(a.public_key().begin(), a.public_key().end(), roots->keys[0].public_key.begin()));
  // Unicode white space (here U+00A0) separates tokens like any blank.
  EXPECT_EQ(roots->keys[1].label, "release key two");
}

TEST(TrustRootsTest, Failures) {
  const auto key = key_with_letter_in_id();
  const SigningKey& k = *key;
  const std::string id = k.key_id();
  const std::string pub = to_hex(k.public_key());
  std::string nine;
  std::vector<std::unique_ptr<SigningKey>> keys;
  for (int i = 0; i < 9; ++i) {
    keys.push_back(std::make_unique<SigningKey>());
    nine += keys.back()->trust_line();
  }
  // Dropping everything up to the first line feed removes one key line, leaving eight. Eight keys
  // are accepted and nine refused, so the pair marks the limit from both sides.
  std::string eight = nine.substr(nine.find('\n') + 1);
  SigningKey refused(test::source_path("tests/keys/developer-test-key.pem"));
  // Makes sure the file still holds the key that the parser refuses by id; with another key the
  // kTestKeyInRoots cases would test nothing.
  ASSERT_EQ(refused.key_id(), kRefusedTestKeyId);

  // A public key is 64 hex digits: dropping one gives an odd length, replacing the last two with
  // "zz" gives bad digits, and adding "00" gives 33 bytes. The id must match the key exactly, so
  // upper case fails, as does an id whose last digit is swapped; a final 0 becomes 1 and anything
  // else becomes 0, so the id surely changes. Text without keys is a signature failure, unlike the
  // malformed lines.
  const std::pair<std::string, std::string> cases[] = {
      {id + " " + pub + " label\n", "ok 1"},
      {eight, "ok 8"},
      {"# only comments\n\n  # and blanks\n", "signature: "s + diag::kNoTrustKeys},
      {"", "signature: "s + diag::kNoTrustKeys},
      {nine, "invalid: "s + diag::kTooManyTrustKeys},
      {id + "\n", "invalid: "s + diag::kTrustLineIncomplete},
      {id + " " + pub.substr(1) + "\n", "invalid: "s + diag::kHexOddLength},
      {id + " " + pub.substr(0, 62) + "zz\n", "invalid: "s + diag::kHexBadDigit},
      {id + " " + pub + "00\n", "invalid: "s + diag::kPublicKeyWrongLength},
      {upper(id) + " " + pub + "\n", "invalid: "s + diag::kKeyIdNotOfKey},
      {id.substr(0, 15) + (id.back() == '0' ? "1 " : "0 ") + pub + "\n",
       "invalid: "s + diag::kKeyIdNotOfKey},
      {k.trust_line() + k.trust_line("again"), "invalid: "s + diag::kKeyIdRepeated},
      {refused.trust_line(), "invalid: "s + diag::kTestKeyInRoots},
      {k.trust_line() + refused.trust_line(), "invalid: "s + diag::kTestKeyInRoots},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(roots_outcome(text), expected) << text;
}

class SignatureTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: key refers to owned_key, and roots reads
  // both key and other. Moving roots above them would use keys that do not exist yet.
  std::unique_ptr<SigningKey> owned_key = key_with_letter_in_id();
  SigningKey& key = *owned_key;
  SigningKey other;
  TrustRoots roots = *parse_trust_roots(other.trust_line() + key.trust_line());
  std::string manifest = test::manifest_text(test::sample_manifest());

  std::string outcome(std::string_view doc, std::string_view bytes) {
    auto k = verify_signature(roots, as_bytes(bytes), as_bytes(doc));
    return k ? "ok " + k->key_id : k.error().display();
  }
  // Writes the fields as given, without checks, so a case can pair any key id with any signature
  // or format.
  std::string doc(std::string_view key_id, std::string_view sig_hex,
                  std::string_view format = kSignatureFormat) {
    return "{\"format\": \"" + std::string(format) + "\", \"keyId\": \"" + std::string(key_id) +
           "\", \"ed25519\": \"" + std::string(sig_hex) + "\"}";
  }
};

TEST_F(SignatureTest, VerifiesWithTheNamedKeyOnly) {
  const std::string good = key.signature_document(as_bytes(manifest));
  EXPECT_EQ(outcome(good, manifest), "ok " + key.key_id());
  // The signature covers signed_message() of the manifest and not the bare manifest bytes.
  // Failures signs the bare bytes with the same key and expects that signature not to verify.
  const std::string sig = to_hex(key.sign_raw(signed_message(as_bytes(manifest))));
  EXPECT_EQ(outcome(doc(key.key_id(), upper(sig)), manifest), "ok " + key.key_id());
  EXPECT_EQ(outcome("[\"" + std::string(kSignatureFormat) + "\", \"" + key.key_id() + "\", \"" +
                        sig + "\"]",
                    manifest),
            "ok " + key.key_id());
  // The same signature claimed for the other trusted key is not tried with the right one.
  EXPECT_EQ(outcome(doc(other.key_id(), sig), manifest),
            "signature: "s + diag::kSignatureDoesNotVerify);
}

TEST_F(SignatureTest, Failures) {
  const std::string sig = to_hex(key.sign_raw(signed_message(as_bytes(manifest))));
  const std::string bare = to_hex(key.sign_raw(as_bytes(manifest)));
  SigningKey stranger;
  const std::string stranger_doc = stranger.signature_document(as_bytes(manifest));
  std::string altered = manifest;
  altered[10] ^= 1;
  // Each entry breaks one thing in a document that would otherwise verify. An Ed25519 signature is
  // 64 bytes or 128 hex digits, so cutting one digit is not valid hex, while cutting two is
  // readable but leaves 63 bytes. The upper-case id counts as an unknown signer, because ids are
  // compared exactly; this needs the letter that key_with_letter_in_id() guarantees.
  const std::pair<std::string, std::string> cases[] = {
      {doc(key.key_id(), sig) + std::string(kMaxSignatureBytes, ' '),
       "signature: "s + diag::kSignatureDocumentTooLong},
      {"not json", "signature: "s + diag::kSignatureDocumentMalformed},
      {doc(key.key_id(), sig) + "x", "signature: "s + diag::kSignatureDocumentMalformed},
      {"{\"format\": \"kestrune-release-signature/1\", \"keyId\": \"" + key.key_id() + "\"}",
       "signature: "s + diag::kSignatureDocumentMalformed},
      {doc(key.key_id(), sig, "kestrune-release-signature/2"),
       "signature: "s + diag::kSignatureFormatUnknown},
      {stranger_doc, "signature: "s + diag::kSignerNotTrusted},
      {doc(upper(key.key_id()), sig), "signature: "s + diag::kSignerNotTrusted},
      {doc(key.key_id(), sig.substr(1)), "signature: "s + diag::kSignatureNotHex},
      {doc(key.key_id(), "zz" + sig.substr(2)), "signature: "s + diag::kSignatureNotHex},
      {doc(key.key_id(), sig.substr(2)), "signature: "s + diag::kSignatureWrongLength},
      {doc(key.key_id(), bare), "signature: "s + diag::kSignatureDoesNotVerify},
  };
  for (const auto& [d, expected] : cases) EXPECT_EQ(outcome(d, manifest), expected) << d;
  EXPECT_EQ(outcome(doc(key.key_id(), sig), altered),
            "signature: "s + diag::kSignatureDoesNotVerify);
}

class VerifyReleaseTest : public SignatureTest {
 protected:
  test::MemorySource source;

  // Signs whatever text is given, even if it is no valid manifest, and files it under the version
  // of m. An empty text stands for the regular manifest text of m.
  void publish(const Manifest& m, std::string text = "") {
    if (text.empty()) text = test::manifest_text(m);
    source.releases[m.version] = {to_bytes(text), to_bytes(key.signature_document(as_bytes(text)))};
  }
  PointerTarget target(std::string_view text, std::uint32_t version) {
    return {sha256(text), version};
  }
  // Hides the two-argument outcome() of SignatureTest, so the tests of this class check whole
  // releases.
  std::string outcome(const PointerTarget& t) {
    auto r = verify_release(source, roots, "game", t);
    return r ? "ok " + std::to_string(r->manifest.version) : r.error().display();
  }
};

TEST_F(VerifyReleaseTest, ChecksDigestSignatureManifestAndVersionInOrder) {
  Manifest m = test::sample_manifest();
  publish(m);
  auto good = verify_release(source, roots, "game", target(manifest, 7));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(as_text(good->manifest_bytes), manifest);
  EXPECT_EQ(as_text(good->signature_bytes), key.signature_document(as_bytes(manifest)));

  // Nothing was published as version 9, so the source's own error comes through before any check
  // of the release.
  EXPECT_EQ(outcome(target(manifest, 9)), "not found: "s + test::kNotServed);

  // Re-indented after signing: the digest no longer matches the pointer.
  std::string reindented = manifest;
  reindented.insert(1, " ");
  // Replaces only the manifest; the signature stored by publish() still covers the old text. The
  // same stored release then fails on the digest with the old pointer and on the signature with a
  // pointer to the new text, which shows that the digest is checked first.
  source.releases[7].manifest = to_bytes(reindented);
  EXPECT_EQ(outcome(target(manifest, 7)), "mismatch: "s + diag::kManifestDigestNotPointed);
  // Matching digest but a signature over other bytes.
  EXPECT_EQ(outcome(target(reindented, 7)), "signature: "s + diag::kSignatureDoesNotVerify);
  // Signed and pointed at, but not a valid manifest.
  publish(m, reindented);
  EXPECT_EQ(outcome(target(reindented, 7)), "invalid: "s + diag::kManifestNotCanonical);

  // A valid version 8 fetched for a pointer that says 7.
  Manifest v8 = test::sample_manifest();
  v8.version = 8;
  std::string v8_text = test::manifest_text(v8);
  // Stored under 7 although the text says 8. Digest and signature both fit this text, so the
  // version comparison is the one check left to refuse it.
  source.releases[7] = {to_bytes(v8_text), to_bytes(key.signature_document(as_bytes(v8_text)))};
  EXPECT_EQ(outcome(target(v8_text, 7)), "mismatch: "s + diag::kManifestVersionNotPointed);
}

}  // namespace
}  // namespace kvn
