/*
 * Feeds release pointer texts to parse_channel_pointer and compares the version and digest, or the
 * exact refusal. The helper pointer() builds the JSON and outcome() parses it for the channel
 * "stable", turning either result into one string. The cases separate four stages: the size limit,
 * reading the JSON, matching package and channel with the request, and checking the values.
 */
#include "manifest/pointer.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

// A well-formed digest of 64 hex digits; the bad-hash cases are cut from it or overwrite its
// start.
const std::string kHex = to_hex(sha256(std::string_view("manifest")));

// The version goes in without quotes, so a case can pass 1.5, -1 or a quoted "12" as the JSON
// value. The extra text lands just before the closing brace and must bring its own leading comma.
std::string pointer(std::string_view package, std::string_view channel, std::string_view version,
                    std::string_view digest, std::string_view extra = "") {
  return "{\"package\": \"" + std::string(package) + "\", \"channel\": \"" + std::string(channel) +
         "\", \"version\": " + std::string(version) + ", \"manifestSha256\": \"" +
         std::string(digest) + "\"" + std::string(extra) + "}";
}

std::string outcome(std::string_view text, std::string_view package = "launcher") {
  auto p = parse_channel_pointer(as_bytes(text), package, "stable");
  if (!p) return p.error().display();
  return "ok " + std::to_string(p->version) + " " + to_hex(p->manifest_sha256);
}

TEST(ChannelPointerTest, AcceptedForms) {
  const std::string ok = "ok 12 " + kHex;
  std::string upper = kHex;
  // Upper-case digits are accepted, and the result still compares equal to the lower-case form
  // because outcome() prints the parsed bytes again.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(outcome(pointer("launcher", "stable", "12", kHex)), ok);
  EXPECT_EQ(outcome(pointer("launcher", "stable", "12", kHex, ", \"base\": null")), ok);
  EXPECT_EQ(outcome(pointer("launcher", "stable", "12", upper)), ok);
  EXPECT_EQ(outcome(" \r\n\t" + pointer("launcher", "stable", "12", kHex) + "\n \t\r"), ok);
  // The positional form lists the values in field order. Here the null for base has to be written
  // out: Failures shows the same array with four or six elements being refused, while the object
  // form may leave base away.
  EXPECT_EQ(outcome("[\"launcher\", \"stable\", 12, \"" + kHex + "\", null]"), ok);
}

TEST(ChannelPointerTest, SizeLimitComesFirst) {
  std::string text = pointer("launcher", "stable", "12", kHex);
  // Trailing blanks bring the text to exactly kMaxPointerBytes, which is still accepted; one more
  // blank is refused. The subtraction needs the bare pointer to be shorter than the limit, or the
  // unsigned count would wrap.
  std::string padded = text + std::string(kMaxPointerBytes - text.size(), ' ');
  EXPECT_EQ(outcome(padded), "ok 12 " + kHex);
  EXPECT_EQ(outcome(padded + " "), "invalid: the release pointer is too large");
  // This text is also broken JSON, so getting the size message proves that the limit is checked
  // before reading.
  EXPECT_EQ(outcome(std::string(kMaxPointerBytes + 1, '{')),
            "invalid: the release pointer is too large");
}

TEST(ChannelPointerTest, Failures) {
  const std::string not_valid = "invalid: the release pointer is not valid";
  const std::string reading = not_valid + ": ";
  struct Case {
    std::string text;
    std::string expected;  // exact message, or a prefix when it ends with ": "
  };
  // The message shows which stage refused. Version 0 is readable but not allowed and gets the bare
  // message, while -1 and 4294967296, one above the largest 32-bit value, already fail in the
  // reader and carry its detail. A hash of 63 digits has odd length and one of 62 gives only 31
  // bytes; both end in the same hash message.
  const Case cases[] = {
      {pointer("game", "stable", "12", kHex),
       "invalid: the release pointer is for game/stable, expected launcher/stable"},
      {pointer("launcher", "beta", "12", kHex),
       "invalid: the release pointer is for launcher/beta, expected launcher/stable"},
      {pointer("launcher", "stable", "12", kHex, ", \"base\": 3"), not_valid},
      {pointer("launcher", "stable", "0", kHex), not_valid},
      {pointer("launcher", "stable", "-1", kHex), reading},
      {pointer("launcher", "stable", "4294967296", kHex), reading},
      {pointer("launcher", "stable", "1.5", kHex), reading},
      {pointer("launcher", "stable", "\"12\"", kHex), reading},
      {pointer("launcher", "stable", "12", kHex.substr(0, 63)),
       "invalid: the release pointer has a bad manifest hash"},
      {pointer("launcher", "stable", "12", kHex.substr(0, 62)),
       "invalid: the release pointer has a bad manifest hash"},
      {pointer("launcher", "stable", "12", "zz" + kHex.substr(2)),
       "invalid: the release pointer has a bad manifest hash"},
      {pointer("launcher", "stable", "12", kHex, ", \"comment\": \"x\""), reading},
      {pointer("launcher", "stable", "12", kHex, ", \"version\": 12"), reading},
      {"{\"package\": \"launcher\", \"channel\": \"stable\", \"version\": 12}", reading},
      {pointer("launcher", "stable", "12", kHex) + "x", reading},
      {"[\"launcher\", \"stable\", 12, \"" + kHex + "\"]", reading},
      {"[\"launcher\", \"stable\", 12, \"" + kHex + "\", null, 1]", reading},
      {"\"launcher\"", reading},
      {"", reading},
  };
  for (const Case& c : cases) {
    std::string got = outcome(c.text);
    if (c.expected.ends_with(": ")) {
      // The size comparison demands some detail after the colon, so an empty explanation fails the
      // test.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size())
          << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  // A package name that is no slug can only be reported once it matched the request.
  EXPECT_EQ(outcome(pointer("Launcher", "stable", "12", kHex), "Launcher"), not_valid);
}

TEST(ChannelPointerTest, ReaderExplainsWhatWasWrong) {
  EXPECT_EQ(outcome(pointer("launcher", "stable", "12", kHex, ", \"comment\": \"x\"")),
            "invalid: the release pointer is not valid: unknown key \"comment\"");
  EXPECT_EQ(outcome("{\"package\": \"launcher\", \"channel\": \"stable\", \"version\": 12}"),
            "invalid: the release pointer is not valid: missing key \"manifestSha256\"");
}

}  // namespace
}  // namespace kvn
