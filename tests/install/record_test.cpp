/*
 * Checks the rollback record from its text form up to the decisions based on it. The first test
 * fixes the exact bytes of an encoded record and the texts the decoder refuses; the second writes
 * a record through an install root and reads damaged copies back. The last two work on records in
 * memory: check_rollback compares an offered release with what is already known, and accept moves
 * the entry and the clock floor that effective_now later uses.
 */
#include "install/record.h"

#include <gtest/gtest.h>

#include <variant>

#include "diag_codes.h"
#include "install/layout.h"
#include "install_root.h"

namespace kvn {
namespace {

using test::InstallRoot;
using test::read_text;
using test::write_text;

// Two different, well-formed digests. The tests need them just to tell one release from another,
// so the hashed words have no meaning of their own.
const Sha256Digest kA = sha256(std::string_view("release A"));
const Sha256Digest kB = sha256(std::string_view("release B"));

// The launcher goes in first but the game comes out first, so the text depends on the package
// names and not on insertion order. A negative clock floor has to survive the round trip too.
TEST(RecordTest, CompactFormAndStrictReading) {
  RecordFile record;
  record.packages["launcher"] = {3, kB};
  record.packages["game"] = {5, kA};
  record.clock_floor = -12;
  auto bytes = encode_record(record);
  ASSERT_TRUE(bytes);
  const std::string text(as_text(*bytes));
  EXPECT_EQ(text, R"({"format":"kestrune-rollback-record/1","packages":{"game":{"version":5,)"
                  R"("manifestSha256":")" +
                      to_hex(kA) + R"("},"launcher":{"version":3,"manifestSha256":")" + to_hex(kB) +
                      R"("}},"clockFloor":-12})");
  EXPECT_EQ(decode_record(*bytes), record);
  // White space around the document is accepted although the writer adds none. Other trailing text
  // is not: see the entry ending in "x" below.
  EXPECT_EQ(decode_record(to_bytes(" " + text + "\n")), record);

  // Swaps the first occurrence of `from` in the valid text, so a bad text differs from a good one
  // in one place. `from` must occur in the text: otherwise find gives npos and replace throws.
  auto spoilt = [&](std::string_view from, std::string_view to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The numbers sit just past their types: 4294967296 is 2^32, one more than a 32-bit version can
  // hold, and 9223372036854775808 is 2^63, one more than a signed 64-bit clock floor can hold.
  // Repeated keys are refused instead of letting one of the values win.
  const std::string bad[] = {
      spoilt(R"("clockFloor")", R"("extra":1,"clockFloor")"),
      spoilt("rollback-record/1", "rollback-record/2"),
      spoilt(R"("format")", R"("format":"kestrune-rollback-record/1","format")"),
      spoilt(R"(,"clockFloor":-12)", ""),
      spoilt(R"("version":5)", R"("version":4294967296)"),
      spoilt(R"("version":5)", R"("version":5.0)"),
      spoilt(R"("version":5)", R"("version":5,"version":5)"),
      spoilt(to_hex(kA), to_hex(kA).substr(0, 62)),
      spoilt(to_hex(kA).substr(0, 1), "A"),  // upper case
      spoilt(R"(-12)", R"(9223372036854775808)"),
      spoilt(R"("launcher")", R"("game")"),  // a package twice
      // Names the writer never writes; a lone surrogate escape read back as bytes that are
      // not UTF-8, so the record could not be written out and read again.
      spoilt(R"("launcher")", R"("la\udF2c")"),
      spoilt(R"("launcher")", R"("Launcher")"),
      spoilt(R"("launcher")", R"("")"),
      text + "x",
      "[]",
  };
  for (const std::string& b : bad) EXPECT_FALSE(decode_record(to_bytes(b))) << b;
}

// A missing or unusable record reads as an empty one, not as an error, so callers can dereference
// the result in these cases.
TEST(RecordTest, ReadingFallsBackToTheEmptyRecord) {
  InstallRoot r;
  EXPECT_EQ(read_record(r.ctx()), RecordFile{});  // missing

  RecordFile record;
  accept(record, "game", 5, kA, 1767225600);
  ASSERT_TRUE(write_record(r.ctx(), record));
  EXPECT_TRUE(read_text(record_path(r.root())).starts_with("SUD1{"));  // sealed
  EXPECT_EQ(read_record(r.ctx()), record);

  const std::string valid(as_text(*encode_record(record)));
  // Decoding allows trailing spaces, so the two padded entries can fail on size alone. The last
  // one stays below 131072 bytes as a file and is refused for its unsealed size of more than
  // 65536.
  const std::pair<const char*, std::string> cases[] = {
      {"not sealed", valid},
      {"sealed, other format",
       "SUD1" + std::string(valid).replace(valid.find("record/1"), 8, "record/9")},
      {"over 131072 bytes", "SUD1" + valid + std::string(131073, ' ')},
      {"unsealed over 65536 bytes", "SUD1" + valid + std::string(65537, ' ')},
  };
  for (const auto& [name, content] : cases) {
    write_text(record_path(r.root()), content);
    EXPECT_EQ(read_record(r.ctx()), RecordFile{}) << name;
  }
}

// Outcome of check_rollback: the same-release flag, or the display and payload of the error.
struct Refusal {
  std::string display;
  // `accepted` is the version the offer was measured against, which may come from the installed
  // release instead of the record.
  std::uint32_t offered, accepted;
  // True when the versions are equal and the digests differ; false when the offer is older.
  bool same_version;
};
using Outcome = std::variant<bool, Refusal>;

// The reference is the higher of the record's entry and the installed release, so losing or
// lagging behind on one side does not open the way to an older version. An offer passes with false
// when it is newer than the reference or there is none, and with true when it is the very release
// already accepted.
TEST(RecordTest, RollbackReferenceAndOutcomes) {
  struct Case {
    const char* name;
    std::optional<Accepted> entry;
    std::optional<Accepted> installed;
    std::uint32_t offered;
    Sha256Digest digest;
    Outcome outcome;
  };
  const Accepted a5{5, kA};
  // With the record at 3 and version 5 installed, an offer of 4 beats the record but is refused
  // against 5. With the record at 7 and version 5 installed, an offer of 6 is refused against 7.
  const Case cases[] = {
      {"nothing known", {}, {}, 5, kA, false},
      {"newer than the record", a5, {}, 6, kB, false},
      {"older than the record", a5, {}, 4, kA, Refusal{diag::kRollbackToOlder, 4, 5, false}},
      {"same version, other digest", a5, {}, 5, kB,
       Refusal{diag::kRollbackSameVersion, 5, 5, true}},
      {"the accepted release", a5, a5, 5, kA, true},
      {"record lost, installed 5", {}, a5, 4, kA, Refusal{diag::kRollbackToOlder, 4, 5, false}},
      {"installed newer than the record", Accepted{3, kB}, a5, 4, kA,
       Refusal{diag::kRollbackToOlder, 4, 5, false}},
      {"installed newer, same release", Accepted{3, kB}, a5, 5, kA, true},
      {"record newer than installed", Accepted{7, kB}, a5, 6, kA,
       Refusal{diag::kRollbackToOlder, 6, 7, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFile record;
    if (c.entry) record.packages["game"] = *c.entry;
    record.packages["launcher"] = {100, kB};  // another package's entry is no reference
    std::optional<InstalledRelease> installed;
    if (c.installed) {
      installed.emplace();
      installed->version = c.installed->version;
      installed->manifest_sha256 = c.installed->manifest_sha256;
    }
    auto got = check_rollback(record, installed, "game", c.offered, c.digest);
    // The outcome holds either the flag of a passing offer or the refusal's details; a passing
    // case ends here, as it has no error to inspect.
    if (const bool* same = std::get_if<bool>(&c.outcome)) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *same);
      continue;
    }
    const Refusal& want = std::get<Refusal>(c.outcome);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Rollback);
    EXPECT_EQ(got.error().display(), want.display);
    EXPECT_EQ(got.error().offered_version(), want.offered);
    EXPECT_EQ(got.error().accepted_version(), want.accepted);
    EXPECT_EQ(got.error().same_version(), want.same_version);
  }
}

// Covers both values that may go up but not down: the accepted version and the clock floor.
TEST(RecordTest, AcceptOnlyRaisesAndTheClockFloorHoldsExpiry) {
  RecordFile record;
  Manifest m = test::sample_manifest();
  EXPECT_EQ(created_seconds(m), 1767225600);  // 2026-01-01T00:00:00Z
  accept(record, "game", 5, kA, created_seconds(m));
  EXPECT_EQ(record.packages.at("game"), (Accepted{5, kA}));
  EXPECT_EQ(record.clock_floor, 1767225600);
  // Neither an older version nor the same version with another digest replaces the entry {5, kA},
  // and the time 100 does not pull the floor down.
  accept(record, "game", 4, kB, 100);
  accept(record, "game", 5, kB, 100);
  EXPECT_EQ(record.packages.at("game"), (Accepted{5, kA}));
  EXPECT_EQ(record.clock_floor, 1767225600);
  m.created_utc = "not a time";
  // An unreadable creation time counts as 0 instead of failing.
  EXPECT_EQ(created_seconds(m), 0);

  // A clock set back below the floor does not make an expired manifest valid again.
  InstallRoot r;
  // The later of clock and floor is used. By the clock alone, 1700000000, the manifest ending at
  // 1798675200 would still be valid; the floor of 1800000000 makes it expired.
  record.clock_floor = 1800000000;
  r.hooks().clock.set(1700000000);
  EXPECT_EQ(effective_now(r.ctx(), record), 1800000000);
  m.not_after = "2026-12-31T00:00:00Z";  // 1798675200: after the clock, before the floor
  auto checked =
      check_manifest_for(m, r.ctx().expectation(), "game", effective_now(r.ctx(), record));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Expired);
  // Once the clock has passed the floor, the clock counts again.
  r.hooks().clock.set(1900000000);
  EXPECT_EQ(effective_now(r.ctx(), record), 1900000000);
}

}  // namespace
}  // namespace kvn
