/*
 * Tests release manifests from text to value and back, then the smaller readers they rest on:
 * release paths, timestamps and the check of a manifest against what an updater expects. Most
 * tests start from sample_manifest and spoil one thing, either in its written text or in the value
 * before it is written. The outcome helpers reduce the parse to "ok" or the error text, which the
 * tables compare. Where an input has several faults, the expected code also fixes which check
 * comes first.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "diag_codes.h"
#include "manifest/manifest_codes.h"
#include "manifest/timestamp.h"
#include "manifest_head.h"
#include "test_release.h"
#include "text_edit.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::manifest_text;
using test::replaced;
using test::sample_manifest;

// Parses the text and keeps only "ok" or the displayed error, so one string comparison covers both
// the kind of error and its message.
std::string outcome(std::string_view text) {
  auto m = parse_manifest(as_bytes(text));
  return m ? "ok" : m.error().display();
}

// Writes the value out and parses that text, so a fault set in the struct is found only if it
// survives the writing. This is why the tests below spoil prefix_hex, the written form, and not
// the decoded prefix bytes.
std::string outcome(const Manifest& m) { return outcome(manifest_text(m)); }

Sha256Digest digest_of(std::string_view s) { return sha256(s); }

// Comparing the rewritten text covers every field that is written, but it would not notice a value
// decoded wrongly and written back the same way. The checks on single fields cover that for the
// prefix, the mutable flag, the codec and the launch path.
TEST(ManifestTest, SampleReadsAndRoundTrips) {
  Manifest m = sample_manifest();
  std::string text = manifest_text(m);
  auto parsed = parse_manifest(as_bytes(text));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(manifest_text(*parsed), text);
  EXPECT_EQ(parsed->files[2].prefix, (Bytes{0xef, 0xbb, 0xbf}));
  EXPECT_TRUE(parsed->files[2].is_mutable);
  EXPECT_EQ(parsed->chunks[1].codec, Codec::Zstd);
  EXPECT_EQ(parsed->launch_exe.str(), "bin/Kestrune.exe");
}

TEST(ManifestTest, CanonicalFormIsTwoSpacePrettyJson) {
  Manifest m = sample_manifest();
  // The sample is cut down to one pack, one raw chunk and two files, and the parts must still
  // agree for the final "ok": the chunk fills the 1300-byte pack from offset 0, and the first file
  // is rebuilt from chunk 0 alone. The second file is empty, so the text ends in an empty chunk
  // list.
  m.packs.resize(1);
  m.packs[0].size = 1300;
  m.chunks = {{digest_of("c0"), 1300, 0, 0, 1300, Codec::Raw}};
  m.files = {m.files[0], m.files[1]};
  m.files[0].chunks = {0};
  m.label = "beta+1";
  std::string text = manifest_text(m);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"kestrune-release-manifest/1\",\n"));
  // A label is written between releaseId and the next key. When it is empty the key is left out
  // altogether, so this position is seen only with a label set.
  EXPECT_NE(text.find("\"releaseId\": \"game-7\",\n  \"label\": \"beta+1\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"chunking\": {\n    \"algorithm\": \"fastcdc-2020/kdx1\",\n    \"min\": "
                      "262144,\n"),
            std::string::npos);
  EXPECT_NE(text.find("      \"chunks\": []\n    }\n  ]\n}\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(outcome(text), "ok");
}

// The canonical layout of non-empty arrays, pinned by bytes written by hand rather than by our
// own writer: packs, chunks of both codecs, a chunk list with a repeat, an empty chunk list, a
// prefix, a mutable file and a label.
TEST(ManifestTest, HandWrittenGoldenManifest) {
  const std::string golden = R"({
  "format": "kestrune-release-manifest/1",
  "product": "kestrune-client",
  "package": "game",
  "channel": "stable",
  "platform": "windows-x64",
  "version": 12,
  "releaseId": "game-12",
  "label": "rc.2",
  "createdUtc": "2026-03-01T08:00:00Z",
  "notAfter": "2027-03-01T08:00:00Z",
  "minUpdaterVersion": 29,
  "nativeBuild": "1.4.2",
  "contentVersion": "2026.03.01",
  "launchExe": "bin/Kestrune.exe",
  "chunking": {
    "algorithm": "fastcdc-2020/kdx1",
    "min": 262144,
    "avg": 1048576,
    "max": 4194304
  },
  "packs": [
    {
      "sha256": "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0",
      "size": 1000
    },
    {
      "sha256": "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1",
      "size": 300
    }
  ],
  "chunks": [
    {
      "sha256": "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0",
      "size": 600,
      "pack": 0,
      "offset": 0,
      "stored": 600,
      "codec": "raw"
    },
    {
      "sha256": "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1",
      "size": 900,
      "pack": 0,
      "offset": 600,
      "stored": 400,
      "codec": "zstd"
    },
    {
      "sha256": "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2",
      "size": 300,
      "pack": 1,
      "offset": 0,
      "stored": 300,
      "codec": "raw"
    }
  ],
  "files": [
    {
      "path": "bin/Kestrune.exe",
      "size": 2100,
      "sha256": "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0",
      "chunks": [
        0,
        1,
        0
      ]
    },
    {
      "path": "data/empty.txt",
      "size": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "chunks": []
    },
    {
      "path": "data/settings.cfg",
      "size": 300,
      "sha256": "f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2",
      "prefix": "efbbbf",
      "mutable": true,
      "chunks": [
        2
      ]
    }
  ]
}
)";
  // Repeats two hex digits 32 times to make the 64 digits of a digest, so "a0" gives the run of a0
  // seen in the text. The result is dereferenced without a check, so the argument must be valid
  // hex.
  auto digest2 = [](std::string_view two) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += two;
    return *digest_from_hex(hex);
  };
  auto path = [](std::string_view p) { return *check_release_path(p); };
  // manifest_head(12) supplies the fields not set below, among them the version, the release id
  // "game-12", the updater version and the chunking numbers. A change to that helper can therefore
  // break the comparison with the text.
  Manifest m = test::manifest_head(12);
  m.label = "rc.2";
  m.created_utc = "2026-03-01T08:00:00Z";
  m.not_after = "2027-03-01T08:00:00Z";
  m.native_build = "1.4.2";
  m.content_version = "2026.03.01";
  m.launch_exe = path("bin/Kestrune.exe");
  // Chunks 0 and 1 lie back to back in pack 0: 600 bytes at offset 0, then 400 at offset 600,
  // which fills its 1000 bytes. Chunk 1 unpacks from 400 to 900 bytes. Chunk 2 fills pack 1.
  m.packs = {{digest2("a0"), 1000}, {digest2("a1"), 300}};
  m.chunks = {{digest2("c0"), 600, 0, 0, 600, Codec::Raw},
              {digest2("c1"), 900, 0, 600, 400, Codec::Zstd},
              {digest2("c2"), 300, 1, 0, 300, Codec::Raw}};
  // A file's size is the sum of its unpacked chunks, and a repeat counts again: 600 + 900 + 600 =
  // 2100. The prefix adds nothing to that sum, as the last file has 300 bytes from chunk 2 alone.
  // The empty braces after the hex are the decoded prefix, which is left unset because the writer
  // takes the hex; parsing fills it in.
  m.files = {{path("bin/Kestrune.exe"), 2100, digest2("f0"), "", {}, false, {0, 1, 0}},
             {path("data/empty.txt"), 0, sha256(std::string_view()), "", {}, false, {}},
             {path("data/settings.cfg"), 300, digest2("f2"), "efbbbf", {}, true, {2}}};

  // canonical_bytes ends at the closing brace, while the manifest text needs one line feed after
  // it, so the line feed is added before comparing.
  EXPECT_EQ(std::string(as_text(canonical_bytes(m))) + "\n", golden);

  auto read = parse_manifest(as_bytes(golden));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->label, "rc.2");
  // The sizes are asserted first because indexing a vector past its end is undefined; a short list
  // then ends the test instead of crashing it.
  ASSERT_EQ(read->packs.size(), 2u);
  EXPECT_EQ(read->packs[1].sha256, digest2("a1"));
  ASSERT_EQ(read->chunks.size(), 3u);
  EXPECT_EQ(read->chunks[1].codec, Codec::Zstd);
  EXPECT_EQ(read->chunks[1].offset, 600u);
  ASSERT_EQ(read->files.size(), 3u);
  EXPECT_EQ(read->files[0].chunks, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_TRUE(read->files[1].chunks.empty());
  EXPECT_EQ(read->files[2].prefix, (Bytes{0xef, 0xbb, 0xbf}));
  EXPECT_TRUE(read->files[2].is_mutable);
  // Writing the parsed value again shows that reading lost nothing that the layout holds, the
  // repeated chunk number and the empty list included.
  EXPECT_EQ(std::string(as_text(canonical_bytes(*read))) + "\n", golden);
}

// Each text here is well-formed JSON with the same meaning as the sample and differs only in
// spelling: white space, key order, an escape, or a default value written out. All must be refused
// with the same code, so one manifest has exactly one accepted byte sequence. Optional keys are
// therefore left out, not written as false or "".
TEST(ManifestTest, OnlyTheCanonicalSpellingIsAccepted) {
  const std::string text = manifest_text(sample_manifest());
  const std::string file_keys = "\"path\": \"data/empty.txt\",\n      \"size\": 0,";
  const std::pair<const char*, std::string> cases[] = {
      {"no final line feed", text.substr(0, text.size() - 1)},
      {"two final line feeds", text + "\n"},
      {"trailing space", text + " "},
      {"CRLF line ends", [&] {
         // Built in a lambda that is called on the spot, because turning each line feed into two
         // characters needs a loop inside the initializer.
         std::string crlf;
         for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
      {"false mutable spelled out",
       replaced(text, "\"size\": 0,", "\"size\": 0,\n      \"mutable\": false,")},
      {"empty label spelled out",
       replaced(text, "\"releaseId\": \"game-7\",", "\"releaseId\": \"game-7\",\n  \"label\": \"\",")},
      {"empty prefix spelled out",
       replaced(text, "\"size\": 0,", "\"size\": 0,\n      \"prefix\": \"\",")},
      {"keys of one file reordered",
       replaced(text, file_keys, "\"size\": 0,\n      \"path\": \"data/empty.txt\",")},
      {"four-space indent", replaced(text, "\n  \"product\"", "\n    \"product\"")},
      {"escaped slash", replaced(text, "bin/Kestrune.exe\",\n  \"chunking",
                                 "bin\\/Kestrune.exe\",\n  \"chunking")},
  };
  for (const auto& [name, bad] : cases)
    EXPECT_EQ(outcome(bad), "invalid: "s + diag::kManifestNotCanonical) << name;
}

// Wrong JSON, wrong keys, wrong types and values that cannot be converted all give the same code,
// so the message does not say which it was. 400.0 and 4e2 both equal 400 and are still refused, as
// sizes must be plain integers. Some of these texts are also laid out wrongly, yet they report the
// reading failure, which comes before the spelling check.
TEST(ManifestTest, ReadingFailuresCollapseIntoOneInvalidError) {
  const std::string text = manifest_text(sample_manifest());
  // The digest of "c0" occurs in the sample text, which lets the two digest cases find it and swap
  // in a bad form. The upper-case form would pass digest_from_hex; the manifest reader is
  // stricter.
  const std::string hex = to_hex(digest_of("c0"));
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(c));
  const std::pair<const char*, std::string> cases[] = {
      {"unknown root key", replaced(text, "{\n", "{\n  \"comment\": \"x\",\n")},
      {"unknown chunk key", replaced(text, "\"codec\": \"raw\"", "\"codec\": \"raw\",\n \"x\": 1")},
      {"repeated key", replaced(text, "\"channel\": \"stable\",",
                                "\"channel\": \"stable\",\n  \"channel\": \"stable\",")},
      {"missing key", replaced(text, "  \"nativeBuild\": \"1.4.2\",\n", "")},
      {"trailing comma", replaced(text, "\"codec\": \"raw\"", "\"codec\": \"raw\",")},
      {"comment", replaced(text, "{\n", "{\n  // note\n")},
      {"byte-order mark", "\xEF\xBB\xBF" + text},
      {"negative size", replaced(text, "\"size\": 400", "\"size\": -400")},
      {"fractional size", replaced(text, "\"size\": 400", "\"size\": 400.0")},
      {"exponent", replaced(text, "\"size\": 400", "\"size\": 4e2")},
      {"version above 32 bits", replaced(text, "\"version\": 7", "\"version\": 4294967296")},
      {"string for a number", replaced(text, "\"version\": 7", "\"version\": \"7\"")},
      {"unknown codec", replaced(text, "\"codec\": \"raw\"", "\"codec\": \"lz4\"")},
      {"upper-case digest", replaced(text, hex, upper_hex)},
      {"short digest", replaced(text, hex, hex.substr(0, 62))},
      {"mutable as number", replaced(text, "\"mutable\": true", "\"mutable\": 1")},
      {"null label", replaced(text, "\"releaseId\": \"game-7\",",
                              "\"releaseId\": \"game-7\",\n  \"label\": null,")},
      {"trailing text", text + "x"},
      {"second value", text + "{}"},
      {"not json", "hello"},
      {"empty input", ""},
      {"root array", "[" + text + "]"},
      {"NUL byte after the value", text + std::string(1, '\0')},
  };
  // The name is printed on failure because the expected text is the same for all cases and would
  // not show which one broke.
  for (const auto& [name, bad] : cases)
    EXPECT_EQ(outcome(bad), "invalid: "s + diag::kManifestMalformed) << name;
}

TEST(ManifestTest, FormatTagAndPathsAreReportedEvenWhenReadingFails) {
  const std::string text = manifest_text(sample_manifest());
  // With only the tag changed the manifest can still be read, so validation refuses it. Taking out
  // a required key as well makes reading fail, and the tag is then reported with a different code.
  // The same key taken out under the right tag is just malformed, so a newer format is not
  // mistaken for a damaged file.
  const std::string v2 = replaced(text, "manifest/1", "manifest/2");
  EXPECT_EQ(outcome(v2),
            "unsupported: "s + diag::kManifestFormatWrong);  // reads fine, fails validation
  EXPECT_EQ(outcome(replaced(v2, "  \"nativeBuild\": \"1.4.2\",\n", "")),
            "unsupported: "s + diag::kManifestFormatUnreadable);
  EXPECT_EQ(outcome(replaced(text, "  \"nativeBuild\": \"1.4.2\",\n", "")),
            "invalid: "s + diag::kManifestMalformed);

  // A bad path in "files" or "launchExe" names the path, even with other faults around it.
  EXPECT_EQ(outcome(replaced(text, "\"data/empty.txt\"", "\"Data/CON.txt\"")),
            "unsafe: path \"Data/CON.txt\": "s + diag::kPathDeviceName);
  EXPECT_EQ(outcome(replaced(replaced(text, "\"data/empty.txt\"", "\"a/../b\""), "{\n",
                             "{\n  \"extra\": 1,\n")),
            "unsafe: path \"a/../b\": "s + diag::kPathPartDots);
  // The backslash is escaped twice on the way: four in the C++ literal are two in the JSON text
  // and one in the path itself. The message quotes the path as JSON again, so it shows two.
  EXPECT_EQ(outcome(replaced(text, "\"launchExe\": \"bin/Kestrune.exe\"",
                             "\"launchExe\": \"C:\\\\evil.exe\"")),
            "unsafe: path \"C:\\\\evil.exe\": "s + diag::kPathCharacterForbidden);
  // The first bad path in array order wins; the format tag outranks paths.
  std::string two_bad = replaced(replaced(text, "\"data/empty.txt\"", "\"x/./y\""),
                                 "\"data/settings.cfg\"", "\"PRN\"");
  // "PRN" is a device name and would be refused too, but it stands later in the files array, so
  // "x/./y" is the path named.
  EXPECT_EQ(outcome(two_bad), "unsafe: path \"x/./y\": "s + diag::kPathPartDots);
  EXPECT_EQ(outcome(replaced(two_bad, "manifest/1", "manifest/9")),
            "unsupported: "s + diag::kManifestFormatUnreadable);
}

TEST(ManifestTest, OversizedInputIsRefusedBeforeReading) {
  std::string text = manifest_text(sample_manifest());
  // Pads the text to exactly one byte over the limit. Trailing spaces alone would give the
  // not-canonical error, as shown above, so the size error proves that the length is judged before
  // the spelling. The subtraction is unsigned and relies on the sample being no longer than the
  // limit.
  std::string big(kMaxManifestBytes + 1 - text.size(), ' ');
  EXPECT_EQ(outcome(text + big), "invalid: "s + diag::kManifestTooLarge);
}

// One row of the validation table: change is applied to a new sample, and expected is what outcome
// must return, "ok" for values that sit just inside a limit.
struct ValidationCase {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string expected;
};

TEST(ManifestTest, ValidationRulesAndCodes) {
  // Returns a reference, and needs the written return type for it: a deduced type would be a copy,
  // and the change would never reach the manifest. Lambdas that call it have to capture it, hence
  // their [&].
  auto chunk = [](Manifest& m) -> ChunkRef& { return m.chunks[0]; };
  // Many limits are tested from both sides: slugs of 64 and 65 bytes, labels of 32 and 33,
  // versions 2^31-1 and 2^31, prefixes of 15 and 16 bytes (30 and 32 hex digits). The version 2^31
  // still fits 32 bits, so it reads well and fails here, unlike 2^32 in the reading test. The
  // offset 2^64-11 is there for the end-of-chunk sum: with 11 or more stored bytes a plain
  // addition wraps round to a small number that looks as if it fits.
  const ValidationCase cases[] = {
      {"format", [](Manifest& m) { m.format = "kestrune-release-manifest/2"; },
       "unsupported: "s + diag::kManifestFormatWrong},
      {"chunking algorithm", [](Manifest& m) { m.chunking.algorithm = "fastcdc"; },
       "invalid: "s + diag::kChunkingWrong},
      {"chunking avg", [](Manifest& m) { m.chunking.avg = 2 * kChunkAvg; },
       "invalid: "s + diag::kChunkingWrong},
      {"product slug", [](Manifest& m) { m.product = "Kestrune"; },
       "invalid: "s + diag::kIdentityNotSlug},
      {"package slug", [](Manifest& m) { m.package = "-game"; },
       "invalid: "s + diag::kIdentityNotSlug},
      {"channel slug", [](Manifest& m) { m.channel = ""; }, "invalid: "s + diag::kIdentityNotSlug},
      {"platform slug", [](Manifest& m) { m.platform = std::string(65, 'a'); },
       "invalid: "s + diag::kIdentityNotSlug},
      {"release id slug", [](Manifest& m) { m.release_id = "game 7"; },
       "invalid: "s + diag::kIdentityNotSlug},
      {"64-byte slug", [](Manifest& m) { m.release_id = std::string(64, '_').replace(0, 1, "9"); },
       "ok"},
      {"label characters", [](Manifest& m) { m.label = "beta_1"; },
       "invalid: "s + diag::kLabelInvalid},
      {"label length", [](Manifest& m) { m.label = std::string(33, 'a'); },
       "invalid: "s + diag::kLabelInvalid},
      {"label of 32", [](Manifest& m) { m.label = std::string(32, 'A'); }, "ok"},
      {"native build", [](Manifest& m) { m.native_build = "1.0 beta"; },
       "invalid: "s + diag::kVersionTextInvalid},
      {"content version", [](Manifest& m) { m.content_version = ""; },
       "invalid: "s + diag::kVersionTextInvalid},
      {"version 0", [](Manifest& m) { m.version = 0; }, "invalid: "s + diag::kVersionOutOfRange},
      {"version 2^31", [](Manifest& m) { m.version = 2147483648u; },
       "invalid: "s + diag::kVersionOutOfRange},
      {"version 2^31-1", [](Manifest& m) { m.version = 2147483647u; }, "ok"},
      {"min updater 0", [](Manifest& m) { m.min_updater_version = 0; },
       "invalid: "s + diag::kMinUpdaterVersionZero},
      {"created", [](Manifest& m) { m.created_utc = "2019-12-31T23:59:59Z"; },
       "invalid: "s + diag::kTimestampMalformed},
      {"not after", [](Manifest& m) { m.not_after = "2027-01-01 00:00:00Z"; },
       "invalid: "s + diag::kTimestampMalformed},
      {"not after equal", [](Manifest& m) { m.not_after = m.created_utc; },
       "invalid: "s + diag::kNotAfterNotLater},
      {"too many packs", [](Manifest& m) { m.packs.resize(kMaxPacks + 1, m.packs[0]); },
       "invalid: "s + diag::kTooManyEntries},
      {"empty pack", [](Manifest& m) { m.packs[1].size = 0; },
       "invalid: "s + diag::kPackSizeOutOfRange},
      {"pack over 256 MiB", [](Manifest& m) { m.packs[1].size = kMaxPackSize + 1; },
       "invalid: "s + diag::kPackSizeOutOfRange},
      {"duplicate chunk", [](Manifest& m) { m.chunks[2].sha256 = m.chunks[0].sha256; },
       "invalid: "s + diag::kChunkListedTwice},
      {"chunk size 0", [&](Manifest& m) { chunk(m).size = 0; },
       "invalid: "s + diag::kChunkSizeOutOfRange},
      {"chunk over 4 MiB", [&](Manifest& m) { chunk(m).size = kChunkMax + 1; },
       "invalid: "s + diag::kChunkSizeOutOfRange},
      {"pack number", [](Manifest& m) { m.chunks[2].pack = 2; },
       "invalid: "s + diag::kChunkPackUnknown},
      {"zstd stored equals size", [](Manifest& m) { m.chunks[1].stored = m.chunks[1].size; },
       "invalid: "s + diag::kChunkOutsidePack},
      {"zstd stored 0", [](Manifest& m) { m.chunks[1].stored = 0; },
       "invalid: "s + diag::kChunkOutsidePack},
      {"raw stored differs", [&](Manifest& m) { chunk(m).stored = 399; },
       "invalid: "s + diag::kChunkOutsidePack},
      {"chunk past pack end", [](Manifest& m) { m.chunks[2].offset = 1; },
       "invalid: "s + diag::kChunkOutsidePack},
      {"offset overflow", [](Manifest& m) { m.chunks[2].offset = ~std::uint64_t{0} - 10; },
       "invalid: "s + diag::kChunkOutsidePack},
      {"files out of order", [](Manifest& m) { std::swap(m.files[1], m.files[2]); },
       "invalid: "s + diag::kFilesOutOfOrder},
      {"repeated file", [](Manifest& m) { m.files[2] = m.files[1]; },
       "invalid: "s + diag::kFilesOutOfOrder},
      {"case collision",
       [](Manifest& m) {
         // "S" sorts before "s" in byte order, so the two paths are in the right order and
         // distinct. Only the rule against names that differ just in case is left to fail; the
         // other way round the order rule would be broken too.
         m.files[1].path = *check_release_path("data/Settings.cfg");
         m.files[2].path = *check_release_path("data/settings.cfg");
       },
       "invalid: "s + diag::kFileNamesDifferInCase},
      {"prefix too long", [](Manifest& m) { m.files[2].prefix_hex = std::string(32, 'a'); },
       "invalid: "s + diag::kPrefixInvalid},
      {"prefix upper case", [](Manifest& m) { m.files[2].prefix_hex = "EFBBBF"; },
       "invalid: "s + diag::kPrefixInvalid},
      {"prefix odd", [](Manifest& m) { m.files[2].prefix_hex = "efb"; },
       "invalid: "s + diag::kHexOddLength},
      {"prefix digit", [](Manifest& m) { m.files[2].prefix_hex = "zz"; },
       "invalid: "s + diag::kHexBadDigit},
      {"prefix of 15 bytes", [](Manifest& m) { m.files[2].prefix_hex = std::string(30, 'f'); },
       "ok"},
      {"prefix on empty file", [](Manifest& m) { m.files[1].prefix_hex = "00"; },
       "invalid: "s + diag::kPrefixOnEmptyFile},
      {"chunk number",
       [](Manifest& m) {
         // The sample has chunks 0 to 2, so 3 is the first number that points past the list.
         m.files[0].chunks = {0, 3};
       },
       "invalid: "s + diag::kFileChunkUnknown},
      {"size sum", [](Manifest& m) { m.files[0].size = 1299; },
       "invalid: "s + diag::kFileSizeNotChunkSum},
      {"launch file missing",
       [](Manifest& m) { m.launch_exe = *check_release_path("bin/Other.exe"); },
       "invalid: "s + diag::kLaunchFileNotListed},
      {"no files", [](Manifest& m) { m.files.clear(); }, "invalid: "s + diag::kLaunchFileNotListed},
      {"file and directory share a name",
       [](Manifest& m) {
         // A copy of the empty file has no chunks, so its size and digest stay right under a new
         // name and cannot cause a different error.
         FileEntry f = m.files[1];
         // "Bin" is a file here while the launch file lies in the folder "bin". The two clash
         // although their case differs, as they would on a file system that ignores case.
         f.path = *check_release_path("Bin");
         // It goes in front because "B" sorts before "b"; at the end it would break the order of
         // files.
         m.files.insert(m.files.begin(), f);
       },
       "invalid: "s + diag::kFileFolderNameClash},
      {"chunk ends at pack end", [](Manifest& m) { m.packs[1].size = 50; }, "ok"},
      {"raw chunk with stored equal size",
       [](Manifest& m) {
         // A raw chunk must be stored at its full size, so stored becomes 900, and pack 0 is set
         // to 1300 bytes to make room for the longer run. With the codec changed alone, stored
         // would no longer match the size.
         m.chunks[1].codec = Codec::Raw;
         m.chunks[1].stored = 900;
         m.packs[0].size = 1300;
       },
       "ok"},
  };
  for (const ValidationCase& c : cases) {
    // Each row starts from a new sample, so no change leaks into the next one and rows can be
    // added or moved freely.
    Manifest m = sample_manifest();
    c.change(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }
}

// Several faults are planted at once, so moving a check changes the reported code. Callers see
// just one error per manifest, and that error depends on the order of the rules.
TEST(ManifestTest, ValidationStopsAtTheFirstRuleInOrder) {
  Manifest m = sample_manifest();
  m.version = 0;        // diag::kVersionOutOfRange
  m.product = "Bad";    // diag::kIdentityNotSlug, earlier
  m.packs[0].size = 0;  // diag::kPackSizeOutOfRange, later
  EXPECT_EQ(outcome(m), "invalid: "s + diag::kIdentityNotSlug);
  Manifest n = sample_manifest();
  n.chunks[2].size = 0;            // chunk 2, rule 2
  n.chunks[0].pack = 9;            // chunk 0, rule 3: chunks are checked one after another
  EXPECT_EQ(outcome(n), "invalid: "s + diag::kChunkPackUnknown);
}

TEST(ReleasePathTest, Rules) {
  struct Case {
    std::string path;
    const char* code;  // nullptr: accepted
  };
  // The longest accepted path is 120 + 1 + 119 = 240 bytes, and one part may have 120. Device
  // names are matched without regard to case and before an extension, so CON.txt is refused but
  // CONSOLE.txt is not; COM takes a single digit, which lets COM10 and plain COM through. The path
  // "." also ends in a dot, but the rule for dot parts answers first.
  const Case cases[] = {
      {"a", nullptr},
      {"Data/CONSOLE.txt", nullptr},
      {"bin/KestruneLauncher.exe", nullptr},
      {"a b/c-d_e+f (1).txt", nullptr},
      {std::string(120, 'x') + "/" + std::string(119, 'y'), nullptr},
      {"/a", diag::kPathPartEmpty},
      {"a/", diag::kPathPartEmpty},
      {"a//b", diag::kPathPartEmpty},
      {std::string(121, 'x'), diag::kPathPartTooLong},
      {".", diag::kPathPartDots},
      {"a/..", diag::kPathPartDots},
      {"a/../b", diag::kPathPartDots},
      {" a", diag::kPathPartSpaceOrDot},
      {"a ", diag::kPathPartSpaceOrDot},
      {"a.", diag::kPathPartSpaceOrDot},
      {"a\\b", diag::kPathCharacterForbidden},
      {"a:b", diag::kPathCharacterForbidden},
      {"a*b", diag::kPathCharacterForbidden},
      {"a?", diag::kPathCharacterForbidden},
      {"a|b", diag::kPathCharacterForbidden},
      {"a<b>", diag::kPathCharacterForbidden},
      {"a\"b", diag::kPathCharacterForbidden},
      {"a\tb", diag::kPathCharacterForbidden},
      {"caf\xC3\xA9", diag::kPathCharacterForbidden},
      {"a\x7F", diag::kPathCharacterForbidden},
      {"Data/CON.txt", diag::kPathDeviceName},
      {"Data/COM0.bin", diag::kPathDeviceName},
      {"lpt9", diag::kPathDeviceName},
      {"nul", diag::kPathDeviceName},
      {"conin$.log", diag::kPathDeviceName},
      {"CLOCK$", diag::kPathDeviceName},
      {"COM10", nullptr},
      {"COM", nullptr},
  };
  for (const Case& c : cases) {
    auto p = check_release_path(c.path);
    if (c.code == nullptr) {
      // Asserted, not just expected, because the next step dereferences the result. The same holds
      // for the refused branch, which reads the error.
      ASSERT_TRUE(p) << c.path << ": " << p.error().display();
      EXPECT_EQ(p->str(), c.path);
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().kind(), ErrorKind::Unsafe);
      EXPECT_EQ(p.error().message(), "path " + quote_json(c.path) + ": " + c.code) << c.path;
    }
  }
  // The length error does not quote the path, unlike the errors for single parts. The text of 241
  // bytes is also one part far over 120, so its code shows that the whole length is checked before
  // the parts.
  EXPECT_EQ(check_release_path("").error().display(), "unsafe: "s + diag::kPathLengthOutOfRange);
  EXPECT_EQ(check_release_path(std::string(241, 'a')).error().display(),
            "unsafe: "s + diag::kPathLengthOutOfRange);
  EXPECT_EQ(check_release_path("a/../b").error().display(),
            "unsafe: path \"a/../b\": "s + diag::kPathPartDots);
  // The path holds a quote, a backslash and a line feed, and each is escaped in the message, so
  // the message stays on one line and the end of the path is clear.
  EXPECT_EQ(check_release_path("a\"\\\n").error().display(),
            "unsafe: path \"a\\\"\\\\\\n\": "s + diag::kPathCharacterForbidden);
}

TEST(TimestampTest, Rules) {
  // The first value is the earliest second accepted and the third the latest; one second earlier
  // or later falls among the refused texts or outside the year range below.
  EXPECT_EQ(*parse_timestamp("2020-01-01T00:00:00Z"), 1577836800);
  EXPECT_EQ(*parse_timestamp("2024-02-29T00:00:00Z"), 1709164800);
  EXPECT_EQ(*parse_timestamp("2200-12-31T23:59:59Z"), 7289654399);
  // One fixed form is accepted: capital T and Z, two digits per field, no fractions and no offset,
  // not even +00:00, which means the same as Z. Hour 24 and second 60 are refused as well, so leap
  // seconds cannot be written. All failures share one code, whether the form or the date is wrong.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2019-12-31T23:59:59Z", "2024-01-01T24:00:00Z",
        "2201-01-01T00:00:00Z", "2100-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-00-10T00:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z",
        "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T00:00:00.0Z",
        "2024-01-01T00:00:00+00:00", "2024-1-01T00:00:00Z", "", "2024-01-01T00:00:0xZ"}) {
    auto t = parse_timestamp(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().display(), "invalid: "s + diag::kTimestampMalformed) << bad;
  }
  // Every fourth year is a leap year, except the centuries of the range (2100, 2200): none of
  // them is divisible by 400, and 2000, which is, lies before the range.
  EXPECT_EQ(*parse_timestamp("2196-02-29T00:00:00Z"), 7136985600);
  EXPECT_EQ(parse_timestamp("2200-02-29T00:00:00Z").error().display(),
            "invalid: "s + diag::kTimestampMalformed);
  EXPECT_EQ(parse_timestamp("2000-02-29T00:00:00Z").error().display(),
            "invalid: "s + diag::kTimestampMalformed);
  // Seconds go to text and back, so the writer must produce only what the strict reader takes.
  // 1709164800 and 1709251199 are the first and last second of 29 February 2024, 86399 apart,
  // where an error in the day count would show.
  for (std::int64_t s : {1577836800LL, 1709164800LL, 1709251199LL, 7289654399LL}) {
    EXPECT_EQ(*parse_timestamp(format_timestamp(s)), s);
  }
}

TEST(CheckManifestForTest, ComparesIdentityThenUpdaterThenExpiry) {
  const Manifest m = sample_manifest();
  // In order: product, platform, channel and the updater's own version. All four fit the sample,
  // and 29 is just enough, as 28 is refused below. The package is passed separately.
  const ManifestExpectation ok{"kestrune-client", "windows-x64", "stable", 29};
  const std::int64_t not_after = *parse_timestamp(m.not_after);
  // Takes the package and the time as arguments, so each call shows the one thing it changes; the
  // result becomes "ok" or the error text.
  auto check = [&](ManifestExpectation e, std::string_view package, std::int64_t now) {
    auto s = check_manifest_for(m, e, package, now);
    return s ? std::string("ok") : s.error().display();
  };
  // The notAfter second itself still counts as valid; expiry begins one second later.
  EXPECT_EQ(check(ok, "game", not_after), "ok");
  EXPECT_EQ(check(ok, "game", not_after + 1), diag::kReleaseExpired);
  // The result is kept this time because the text holds no numbers: the limit and the time
  // compared with it can be read only from the error value.
  auto expired = check_manifest_for(m, ok, "game", not_after + 1);
  EXPECT_EQ(expired.error().kind(), ErrorKind::Expired);
  EXPECT_EQ(expired.error().not_after(), not_after);
  EXPECT_EQ(expired.error().now(), not_after + 1);

  // The time 0 lies long before notAfter, so expiry cannot be the cause of these errors. Each call
  // differs from the matching expectation in one value only, which ties every code to its field.
  EXPECT_EQ(check({"other", "windows-x64", "stable", 29}, "game", 0),
            "mismatch: "s + diag::kProductMismatch);
  EXPECT_EQ(check({"kestrune-client", "linux-x64", "stable", 29}, "game", 0),
            "mismatch: "s + diag::kPlatformMismatch);
  EXPECT_EQ(check(ok, "launcher", 0), "mismatch: "s + diag::kPackageMismatch);
  EXPECT_EQ(check({"kestrune-client", "windows-x64", "beta", 29}, "game", 0),
            "mismatch: "s + diag::kChannelMismatch);
  EXPECT_EQ(check({"kestrune-client", "windows-x64", "stable", 28}, "game", 0),
            "unsupported: "s + diag::kUpdaterTooOld);
  // Identity outranks expiry; the identity check alone ignores the clock.
  EXPECT_EQ(check(ok, "launcher", not_after + 1), "mismatch: "s + diag::kPackageMismatch);
  EXPECT_TRUE(check_manifest_identity(m, ok, "game"));
}

}  // namespace
}  // namespace kvn
