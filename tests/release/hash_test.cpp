/*
 * Checks SHA-256 hashing and the hex conversions around it, from known digests to the refusal of
 * malformed text. The readers get stricter in steps: from_hex takes either case and any even
 * length, digest_from_hex also demands 32 bytes, and read_digest_field also refuses upper case.
 * Where a text breaks two rules, the expected error fixes which one is reported.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include <array>

#include "diag_codes.h"

namespace kvn {
namespace {

using namespace std::string_literals;

// Gives "ok" for a success, so an input wrongly accepted shows up as a failed comparison and
// error() is not asked of a value.
std::string error_of(const Result<Bytes>& r) {
  return r ? "ok" : r.error().display();
}

TEST(HashTest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, StreamingEqualsOneShotForAnySplit) {
  std::string data(100000, '\0');
  // The cast keeps the low 8 bits: 7, 138, then 269 - 256 = 13. As 131 is odd, the pattern runs
  // through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Sha256Digest whole = sha256(std::string_view(data));
  // SHA-256 works on 64-byte blocks, so pieces of 63, 64 and 65 bytes fall short of, meet and
  // overrun a block; 99999 leaves a last piece of one byte.
  for (std::size_t block : {1u, 63u, 64u, 65u, 4096u, 99999u}) {
    Sha256Hasher h;
    for (std::size_t at = 0; at < data.size(); at += block) {
      h.update(as_bytes(std::string_view(data).substr(at, block)));
    }
    EXPECT_EQ(std::move(h).finish(), whole) << "block " << block;
  }
  Sha256Hasher empty;
  empty.update({});
  EXPECT_EQ(std::move(empty).finish(), sha256(std::string_view("")));
}

TEST(HashTest, HexEncodesLowerCase) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(ByteView(bytes)), "00abff");
  EXPECT_EQ(to_hex(ByteView()), "");
}

TEST(HashTest, FromHexRules) {
  EXPECT_EQ(error_of(from_hex("abc")), "invalid: "s + diag::kHexOddLength);
  EXPECT_EQ(error_of(from_hex("zz")), "invalid: "s + diag::kHexBadDigit);
  EXPECT_EQ(error_of(from_hex("zzz")),
            "invalid: "s + diag::kHexOddLength);  // length is checked first
  EXPECT_EQ(error_of(from_hex("0g")), "invalid: "s + diag::kHexBadDigit);
  EXPECT_EQ(*from_hex("AB"), Bytes{0xAB});
  EXPECT_EQ(*from_hex("00aBfF"), (Bytes{0x00, 0xAB, 0xFF}));
  EXPECT_TRUE(from_hex("")->empty());
}

TEST(HashTest, DigestFromHexNeedsExactly32Bytes) {
  std::string hex = to_hex(sha256(std::string_view("x")));
  EXPECT_EQ(to_hex(*digest_from_hex(hex)), hex);
  const std::array<char, 64> digits = digest_hex(*digest_from_hex(hex));
  EXPECT_EQ(std::string(digits.begin(), digits.end()), hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*digest_from_hex(upper), *digest_from_hex(hex));

  struct Case {
    std::string text;
    std::string code;
  };
  // An odd digit count is reported ahead of the other faults: 62 digits make 31 bytes and a wrong
  // length, but 63 digits fail as odd, and so do 62 digits followed by an x.
  const Case cases[] = {
      {hex.substr(0, 62), "invalid: "s + diag::kDigestWrongLength},
      {hex + "00", "invalid: "s + diag::kDigestWrongLength},
      {hex.substr(0, 63), "invalid: "s + diag::kHexOddLength},
      {"", "invalid: "s + diag::kDigestWrongLength},
      {hex.substr(0, 63) + "x", "invalid: "s + diag::kHexBadDigit},
      {hex.substr(0, 62) + "x", "invalid: "s + diag::kHexOddLength},
  };
  for (const Case& c : cases) {
    auto d = digest_from_hex(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().display(), c.code) << c.text;
  }
}

TEST(HashTest, JsonDigestFieldIsLowerCaseOnly) {
  std::string hex = to_hex(sha256(std::string_view("x")));
  EXPECT_EQ(*read_digest_field(hex), *digest_from_hex(hex));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(read_digest_field(upper).error(), diag::kDigestUpperCase);
  // One upper-case or foreign character anywhere among the 64 is refused for what it is.
  EXPECT_EQ(read_digest_field("A" + hex.substr(1)).error(), diag::kDigestUpperCase);
  EXPECT_EQ(read_digest_field(hex.substr(0, 63) + "\xe9").error(),
            "invalid: "s + diag::kHexBadDigit);
  EXPECT_EQ(read_digest_field(hex.substr(0, 62)).error(), "invalid: "s + diag::kDigestWrongLength);
  // Two characters are also too few for a digest, but the bad digit is what gets reported.
  EXPECT_EQ(read_digest_field("zz").error(), "invalid: "s + diag::kHexBadDigit);
}

}  // namespace
}  // namespace kvn
