// The check commands' contract: the last line of standard output is "ok ..." with exit 0, or
// the release error's display text with exit 1; usage errors exit 2. One table covers them.
#include <gtest/gtest.h>

#include "diag_codes.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "net/net_codes.h"
#include "published_tree.h"
#include "test_release.h"
#include "tool_runner.h"
#include "trust.h"
#include "zstd_codec.h"

namespace kst::test {
namespace {

using namespace std::string_literals;

// One run of the tool and what it must answer. For code 2 the last line is not compared, so those
// cases leave it empty.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string last_line;  // exact, or a prefix when it ends in '*'
};

// Publishes one signed release per test into a fresh folder, so a test may damage the files
// without affecting another. The members keep the paths and the decoded manifest that the cases
// build on.
class CheckCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path());
    other_ = make_key(dir_.path(), "other");
    make_game_folder(dir_ / "game");
    RunResult r = run_tool(publish_args(key_, dir_ / "game", out_, 1));
    // A fatal failure here keeps the test body from running on a half-made tree.
    ASSERT_EQ(r.code, 0) << r.err;
    zst_ = (out_ / "update/manifests/game/1.json.zst").string();
    sig_ = (out_ / "update/manifests/game/1.json.sig").string();
    pointer_ = (out_ / "update/game/stable.json").string();
    auto bytes = read_manifest_file(zst_);
    ASSERT_TRUE(bytes.has_value());
    // These are the decompressed bytes. The digest below is taken over them, not over the .zst
    // file, and is the one check-pointer is expected to print.
    manifest_bytes_ = *bytes;
    digest_ = kvn::to_hex(kvn::sha256(manifest_bytes_));
    // The same manifest uncompressed, so the commands can be tried on both forms and must give the
    // same answer.
    json_ = write(dir_ / "1.json", manifest_bytes_);
  }

  std::string write(const fs::path& path, kvn::ByteView data) {
    write_file(path, data);
    return path.string();
  }
  std::string write(const fs::path& path, std::string_view text) {
    return write(path, kvn::as_bytes(text));
  }

  // Declared before out_, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  TempDir dir_;
  fs::path out_ = dir_ / "server";
  ToolKey key_;
  // Never used to publish, so its trust file is a well-formed one that does not hold the release's
  // signer.
  ToolKey other_;
  std::string zst_, sig_, pointer_, json_, digest_;
  kvn::Bytes manifest_bytes_;
};

// Prepares spoiled variants of the published documents, then runs one table of commands against
// them. Each variant departs from a valid document in one way where it can, so that the expected
// code points at that one rule.
TEST_F(CheckCommandsTest, LastLinesAndExitCodes) {
  std::string text(kvn::as_text(manifest_bytes_));
  std::string reindented = text;
  // Only lines with a quote right after two spaces match, which leaves deeper levels alone. Three
  // characters become four, and the step of 5 passes the line feed, three spaces and the quote.
  // The JSON still means the same; only its layout is no longer canonical.
  for (std::size_t at = 0; (at = reindented.find("\n  \"", at)) != std::string::npos; at += 5) {
    reindented.replace(at, 3, "\n   ");
  }
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string wrong_format = text;
  // Both strings have 10 characters and the rest of the text stays as published, so only the
  // format's number differs.
  wrong_format.replace(wrong_format.find("manifest/1"), 10, "manifest/2");
  std::string bumped = text;
  // Still a well-formed manifest, but no longer the bytes that were signed: verify must refuse it
  // for its signature.
  bumped.replace(bumped.find("\"version\": 1,"), 13, "\"version\": 2,");

  kvn::test::SigningKey test_key(kvn::test::source_path("tests/keys/developer-test-key.pem"));
  // The trust line itself is well formed, so a refusal by check-trust is about the key and not the
  // syntax.
  std::string test_trust = write(dir_ / "test-trust.txt", test_key.trust_line());
  std::string nine;
  // Each turn makes a new key, so the file holds nine different keys rather than one repeated. The
  // table expects two keys to pass and nine to be refused.
  for (int i = 0; i < 9; ++i) nine += kvn::test::SigningKey().trust_line();

  // One byte over the limit once unpacked. A run of spaces compresses to very little, so it is the
  // unpacked size that must be refused.
  kvn::Bytes big_zst = zstd_compress(kvn::Bytes(kvn::kMaxManifestBytes + 1, ' '), 3);
  std::string trust = key_.trust.string();

  // The write calls run while the table is built, so every input exists before the first command
  // starts. Each needs a file name of its own, or a later row would overwrite an earlier row's
  // input. The re-indented manifest signed by an unknown key has two faults; the signer error
  // expected there shows that the signature is checked before the layout.
  std::vector<Case> cases = {
      // check-manifest
      {"zstd manifest", {"check-manifest", zst_}, 0, "ok game 1"},
      {"json manifest", {"check-manifest", json_}, 0, "ok game 1"},
      {"re-indented",
       {"check-manifest", write(dir_ / "r.json", reindented)},
       1,
       "invalid: "s + kvn::diag::kManifestNotCanonical},
      {"crlf",
       {"check-manifest", write(dir_ / "c.json", crlf)},
       1,
       "invalid: "s + kvn::diag::kManifestNotCanonical},
      {"no final line feed",
       {"check-manifest", write(dir_ / "n.json", text.substr(0, text.size() - 1))},
       1,
       "invalid: "s + kvn::diag::kManifestNotCanonical},
      {"not json",
       {"check-manifest", write(dir_ / "x.json", "hello")},
       1,
       "invalid: "s + kvn::diag::kManifestMalformed},
      {"other format",
       {"check-manifest", write(dir_ / "f.json", wrong_format)},
       1,
       "unsupported: "s + kvn::diag::kManifestFormatWrong},
      {"other format, unreadable",
       {"check-manifest",
        write(dir_ / "g.json", "{\"format\": \"kestrune-release-manifest/2\"}\n")},
       1,
       "unsupported: "s + kvn::diag::kManifestFormatUnreadable},
      {"broken zstd",
       {"check-manifest", write(dir_ / "b.json.zst", "not zstd at all")},
       1,
       "integrity: "s + kvn::diag::kManifestZstdBroken},
      {"zstd over 128 MiB",
       {"check-manifest", write(dir_ / "big.json.zst", big_zst)},
       1,
       "invalid: "s + kvn::diag::kManifestTooLarge},
      {"missing file",
       {"check-manifest", dir_ / "none.json"},
       1,
       dir_ / "none.json" + ": No such file or directory"},
      {"manifest usage", {"check-manifest"}, 2, ""},
      // check-pointer
      {"pointer", {"check-pointer", pointer_, "game", "stable"}, 0, "ok 1 " + digest_},
      {"pointer for another package",
       {"check-pointer", pointer_, "launcher", "stable"},
       1,
       "invalid: the release pointer is for game/stable, expected launcher/stable"},
      {"pointer base number",
       {"check-pointer",
        write(dir_ / "p.json",
              "{\"package\": \"game\", \"channel\": \"stable\", \"version\": 1, "
              "\"manifestSha256\": \"" +
                  digest_ + "\", \"base\": 3}"),
        "game", "stable"},
       1,
       "invalid: the release pointer is not valid"},
      {"pointer too large",
       {"check-pointer", write(dir_ / "big.json", std::string(4097, ' ')), "game", "stable"},
       1,
       "invalid: the release pointer is too large"},
      {"pointer usage", {"check-pointer", pointer_, "game"}, 2, ""},
      // check-trust
      {"trust", {"check-trust", trust}, 0, "ok 1"},
      {"two keys",
       {"check-trust",
        write(dir_ / "two.txt", std::string(kvn::as_text(read_file(key_.trust))) +
                                    std::string(kvn::as_text(read_file(other_.trust))))},
       0,
       "ok 2"},
      {"test key refused",
       {"check-trust", test_trust},
       1,
       "invalid: "s + kvn::diag::kTestKeyInRoots},
      {"no key",
       {"check-trust", write(dir_ / "empty.txt", "# nothing\n\n")},
       1,
       "signature: "s + kvn::diag::kNoTrustKeys},
      {"nine keys",
       {"check-trust", write(dir_ / "nine.txt", nine)},
       1,
       "invalid: "s + kvn::diag::kTooManyTrustKeys},
      {"trust usage", {"check-trust"}, 2, ""},
      // verify: signature first, then the manifest
      {"verify", {"verify", "--trust", trust, zst_, sig_}, 0, "ok " + key_.key_id},
      {"verify json", {"verify", "--trust", trust, json_, sig_}, 0, "ok " + key_.key_id},
      {"untrusted key",
       {"verify", "--trust", other_.trust.string(), zst_, sig_},
       1,
       "signature: "s + kvn::diag::kSignerNotTrusted},
      {"changed manifest",
       {"verify", "--trust", trust, write(dir_ / "v.json", bumped), sig_},
       1,
       "signature: "s + kvn::diag::kSignatureDoesNotVerify},
      {"signature not json",
       {"verify", "--trust", trust, zst_, write(dir_ / "s.sig", "{")},
       1,
       "signature: "s + kvn::diag::kSignatureDocumentMalformed},
      {"signature too large",
       {"verify", "--trust", trust, zst_, write(dir_ / "l.sig", std::string(4097, ' '))},
       1,
       "signature: "s + kvn::diag::kSignatureDocumentTooLong},
      {"signed by another key",
       {"verify", "--trust", trust, write(dir_ / "re.json", reindented),
        write(dir_ / "re.sig",
              kvn::test::SigningKey().signature_document(kvn::as_bytes(reindented)))},
       1,
       "signature: "s + kvn::diag::kSignerNotTrusted},
      {"verify needs --trust", {"verify", zst_, sig_}, 2, ""},
      // check-release
      {"release", {"check-release", out_.string(), "game", "--trust", trust}, 0, "ok 1 *"},
      {"release untrusted",
       {"check-release", out_.string(), "game", "--trust", other_.trust.string()},
       1,
       "signature: "s + kvn::diag::kSignerNotTrusted},
      {"release no pointer",
       {"check-release", out_.string(), "game", "beta", "--trust", trust},
       1,
       "not found: update/game/beta.json"},
      {"release usage", {"check-release", out_.string(), "game"}, 2, ""},
  };
  // Failures are not fatal in this loop, so one wrong case does not hide those after it; the trace
  // names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_tool(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // For usage errors the exit code is the whole check.
    if (c.code == 2) continue;
    // The star is cut off and the rest compared as a prefix: "ok 1 *" accepts any last line that
    // starts with "ok 1 ".
    if (c.last_line.ends_with('*')) {
      EXPECT_TRUE(r.last_line().starts_with(c.last_line.substr(0, c.last_line.size() - 1)))
          << r.last_line();
    } else {
      EXPECT_EQ(r.last_line(), c.last_line);
    }
  }
}

TEST_F(CheckCommandsTest, ASignedManifestThatBreaksAReadingRuleFailsAfterTheSignature) {
  // A manifest signed by the trusted key whose bytes are not canonical (two final line feeds):
  // verify checks the signature first (it holds), then reads the manifest. The tool has no
  // "sign" command, so the test helper signs with the tool's key file.
  std::string text(kvn::as_text(manifest_bytes_));
  text += "\n";
  // This is the key that published the release, so its id is in the trust file. With a fresh key
  // the run would stop at the signer and never reach the canonical check.
  kvn::test::SigningKey key(key_.pem.string());
  std::string sig = write(dir_ / "t.sig", key.signature_document(kvn::as_bytes(text)));
  RunResult r =
      run_tool({"verify", "--trust", key_.trust.string(), write(dir_ / "t.json", text), sig});
  // The manifest's own error, not a signature error, shows that the signature was accepted first.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.last_line(), "invalid: "s + kvn::diag::kManifestNotCanonical);
}

// Puts one fault at a time into the published tree and restores the file before the next, since a
// fault left behind could be reported in place of the one under test.
TEST_F(CheckCommandsTest, CheckReleaseFindsDamagedPacksAndTamperedDocuments) {
  kvn::Manifest m = *kvn::parse_manifest(manifest_bytes_);
  // A pack's path follows from its digest in the manifest, which stays the same when the file's
  // content is damaged.
  fs::path pack = pack_path(out_, m.packs[0].sha256);
  kvn::Bytes original = read_file(pack);
  std::string trust = key_.trust.string();

  // One flipped byte inside the first chunk: its decoding fails.
  kvn::Bytes damaged = original;
  // XOR with a non-zero value changes the byte whatever it held. The file keeps its length, so
  // only the content can give the damage away.
  damaged[m.chunks[0].offset] ^= 0x5a;
  write_file(pack, damaged);
  RunResult r = run_tool({"check-release", out_.string(), "game", "--trust", trust});
  EXPECT_EQ(r.code, 1);
  // Either code is right: the changed byte may stop the zstd decoder, or let it finish with bytes
  // whose digest differs.
  EXPECT_TRUE(r.last_line() == "integrity: "s + kvn::diag::kChunkDigestMismatch ||
              r.last_line() == "integrity: "s + kvn::diag::kZstdChunkBroken)
      << r.last_line();

  // A truncated pack.
  write_file(pack, kvn::ByteView(original).first(original.size() - 1));
  r = run_tool({"check-release", out_.string(), "game", "--trust", trust});
  EXPECT_EQ(r.code, 1);
  // Its last byte is past the end of the file: the answer a server gives (416) for that range.
  EXPECT_EQ(r.last_line(), "network: "s + kvn::diag::kStatusRefused);
  write_file(pack, original);

  // A manifest replaced after the pointer was written: the digest check fails first.
  fs::path zst = manifest_path(out_, "game", 1);
  kvn::Bytes saved = read_file(zst);
  std::string text(kvn::as_text(manifest_bytes_));
  // The replacement has the same 8 characters in length, and the text is compressed again below.
  // The file therefore unpacks normally, and what fails is the digest recorded in the pointer.
  text.replace(text.find("\"game-1\""), 8, "\"game-x\"");
  write_file(zst, zstd_compress(kvn::as_bytes(text), 3));
  r = run_tool({"check-release", out_.string(), "game", "--trust", trust});
  EXPECT_EQ(r.last_line(), "mismatch: "s + kvn::diag::kManifestDigestNotPointed);
  write_file(zst, saved);

  // A missing pack.
  fs::remove(pack);
  r = run_tool({"check-release", out_.string(), "game", "--trust", trust});
  EXPECT_EQ(r.code, 1);
  // The message names the pack relative to the release root, not by its full path in the temporary
  // folder.
  EXPECT_EQ(r.last_line(), "not found: " + pack.lexically_relative(out_).string());
  write_file(pack, original);
  // Passing again shows that the tree was fully restored and that the failures above came from the
  // faults.
  EXPECT_EQ(run_tool({"check-release", out_.string(), "game", "--trust", trust}).code, 0);
}

TEST_F(CheckCommandsTest, InspectSummarisesTheManifest) {
  RunResult r = run_tool({"inspect", zst_});
  ASSERT_EQ(r.code, 0) << r.err;
  // The spaces inside these strings are part of the match, so a change to the column layout fails
  // here as well as a wrong value.
  for (const char* word : {"package      game version 1", "files        6", "chunks", "packs",
                           "stored", "compression", "validity     2026-01-01T00:00:00Z"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  }
  RunResult bad = run_tool({"inspect", dir_ / "none.json"});
  EXPECT_EQ(bad.code, 1);
}

}  // namespace
}  // namespace kst::test
