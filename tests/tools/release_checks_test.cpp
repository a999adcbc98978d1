// What the release tool promises a release engineer beyond reading: releases are checked against
// the installer's own identity, no release is published or pointed at dead on arrival, every
// refusal says in words what is wrong, staged releases can be checked, and long work shows its
// progress on a terminal only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "diag_codes.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "manifest/manifest_codes.h"
#include "manifest/timestamp.h"
#include "net/net_codes.h"
#include "published_tree.h"
#include "tool_runner.h"

namespace kst::test {
namespace {

using namespace std::string_literals;

std::string utc_in(std::chrono::seconds from_now) {
  using namespace std::chrono;
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch());
  return kvn::format_timestamp((now + from_now).count());
}

// The line before the last line of `text`.
std::string second_last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto last = text.rfind('\n');
  if (last == std::string::npos) return {};
  text.resize(last);
  auto before = text.rfind('\n');
  return before == std::string::npos ? text : text.substr(before + 1);
}

class ReleaseChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path());
    make_game_folder(folder_);
  }
  RunResult publish(const fs::path& out, std::uint32_t version, std::vector<std::string> extra) {
    return run_tool(publish_args(key_, folder_, out, version, std::move(extra)));
  }
  std::string manifest(const fs::path& out, std::uint32_t v) {
    return manifest_path(out, "game", v).string();
  }
  std::string signature(const fs::path& out, std::uint32_t v) {
    return signature_path(out, "game", v).string();
  }

  TempDir dir_;
  ToolKey key_;
  fs::path folder_ = dir_ / "game";
};

TEST_F(ReleaseChecksTest, ReleasesAreCheckedAgainstTheInstallersOwnIdentity) {
  // Each release below is refused by every installer (product "kestrune-client", platform
  // "windows-x64", updater version 29): the checks that read like an installer refuse it too,
  // unless their options name the values of another host.
  struct Case {
    std::string what;
    std::vector<std::string> publish;
    std::string last_line;
    std::vector<std::string> other_host;
  };
  std::vector<Case> cases = {
      {"mistyped product",
       {"--product", "kestrune-clinet"},
       "mismatch: "s + kvn::diag::kProductMismatch,
       {"--product", "kestrune-clinet"}},
      {"mistyped platform",
       {"--platform", "windows-x46"},
       "mismatch: "s + kvn::diag::kPlatformMismatch,
       {"--platform", "windows-x46"}},
      {"updater version above the installer's",
       {"--min-updater", "30"},
       "unsupported: "s + kvn::diag::kUpdaterTooOld,
       {"--updater-version", "30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path out = dir_ / ("out-" + c.publish[0].substr(2));
    RunResult pub = publish(out, 1, c.publish);
    ASSERT_EQ(pub.code, 0) << pub.err;
    const std::string trust = key_.trust.string();
    std::vector<std::vector<std::string>> checks = {
        {"check-release", out.string(), "game", "--trust", trust},
        {"verify", "--trust", trust, manifest(out, 1), signature(out, 1)},
    };
    for (std::vector<std::string> args : checks) {
      RunResult r = run_tool(args);
      EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out;
      EXPECT_EQ(r.last_line(), c.last_line) << args[0];
      EXPECT_TRUE(second_last_line(r.out).starts_with("why: ")) << r.out;
      args.insert(args.end(), c.other_host.begin(), c.other_host.end());
      RunResult other = run_tool(args);
      EXPECT_EQ(other.code, 0) << args[0] << "\n" << other.out;
    }
    // point refuses to make it current; the pointer publish wrote is taken away first.
    fs::remove(out / "update/game/stable.json");
    RunResult point = run_tool({"point", out.string(), "game", "stable", "1", "--trust", trust});
    EXPECT_EQ(point.code, 1);
    EXPECT_NE(point.err.find("kst-release point: " + c.last_line), std::string::npos) << point.err;
    EXPECT_FALSE(fs::exists(out / "update/game/stable.json"));
    std::vector<std::string> args = {"point", out.string(), "game", "stable",
                                     "1",     "--trust",    trust};
    args.insert(args.end(), c.other_host.begin(), c.other_host.end());
    EXPECT_EQ(run_tool(args).code, 0);
  }
}

TEST_F(ReleaseChecksTest, NoReleaseIsPublishedOrPointedAtDeadOnArrival) {
  // The validity window is checked against the real clock, whatever the creation time says.
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::vector<std::string> env;
    bool published;
    std::string words;  // in the refusal's last line
  };
  const std::string soon = utc_in(std::chrono::hours(2));
  std::vector<Case> cases = {
      {"notAfter in two hours", {"--not-after", soon}, {}, false, "expires at " + soon},
      {"notAfter in two hours, margin lowered",
       {"--not-after", soon, "--min-validity", "1"},
       {},
       true,
       ""},
      {"notAfter passed",
       {"--not-after", "2026-01-05T00:00:00Z"},
       {},
       false,
       "expired at 2026-01-05T00:00:00Z"},
      {"notAfter passed, margin zero",
       {"--not-after", "2026-01-05T00:00:00Z", "--min-validity", "0"},
       {},
       false,
       "expired at"},
      {"notAfter passed, asked for", {"--valid-days", "4", "--allow-expired"}, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir run;
    RunResult r = publish(run / "out", 1, c.options);
    EXPECT_EQ(r.code, c.published ? 0 : 1) << r.err;
    EXPECT_EQ(fs::exists(run / "out/update/game/stable.json"), c.published);
    if (!c.published) {
      EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
      EXPECT_TRUE(second_last_line(r.err).starts_with("why: ")) << r.err;
    }
  }

  // SOURCE_DATE_EPOCH of 2020 with the default validity of a year: dead on arrival, refused.
  // The tool is run through a shell here so that the variable reaches it.
  TempDir run;
  std::vector<std::string> args = publish_args(key_, folder_, run / "out", 1);
  auto created = std::find(args.begin(), args.end(), "--created");
  args.erase(created, created + 2);
  auto valid = std::find(args.begin(), args.end(), "--valid-days");
  args.erase(valid, valid + 2);
  ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", "1577836800", 1), 0);
  RunResult epoch = run_tool(args);
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(epoch.code, 1);
  EXPECT_NE(epoch.err.find("expired at 2020-12-31T00:00:00Z"), std::string::npos) << epoch.err;
  EXPECT_FALSE(fs::exists(run / "out/update"));

  // point checks the same: a staged release that expires within a day is not made current.
  TempDir staged;
  ASSERT_EQ(
      publish(staged / "out", 1, {"--not-after", soon, "--min-validity", "1", "--no-pointer"}).code,
      0);
  std::vector<std::string> point = {"point",   staged / "out",     "game", "stable", "1",
                                    "--trust", key_.trust.string()};
  RunResult refused = run_tool(point);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("expires at " + soon), std::string::npos) << refused.err;
  point.insert(point.end(), {"--min-validity", "1"});
  EXPECT_EQ(run_tool(point).code, 0);
}

TEST_F(ReleaseChecksTest, EveryRefusalSaysInWordsWhatIsWrong) {
  fs::path out = dir_ / "out";
  ASSERT_EQ(publish(out, 1, {}).code, 0);
  kvn::Manifest m = *kvn::parse_manifest(*read_manifest_file(manifest(out, 1)));
  ToolKey other = make_key(dir_.path(), "other");
  const std::string trust = key_.trust.string();

  // A key that is not in the trust roots: the rule, the signature file and the key id.
  RunResult untrusted =
      run_tool({"verify", "--trust", other.trust.string(), manifest(out, 1), signature(out, 1)});
  EXPECT_EQ(untrusted.last_line(), "signature: "s + kvn::diag::kSignerNotTrusted);
  EXPECT_EQ(second_last_line(untrusted.out),
            "why: the manifest must be signed by a key of the trust roots (file " +
                signature(out, 1) + ", key id " + key_.key_id + ")");

  // Two file names that differ only in case: both named.
  TempDir cased;
  make_game_folder(cased / "game");
  write_file(cased / "game/data/Readme.TXT", kvn::as_bytes(std::string_view("other case")));
  write_file(cased / "game/data/readme.txt", kvn::as_bytes(std::string_view("lower case")));
  RunResult twins = run_tool(publish_args(key_, cased / "game", cased / "out", 1));
  EXPECT_EQ(twins.code, 1);
  EXPECT_NE(twins.err.find("invalid: "s + kvn::diag::kFileNamesDifferInCase), std::string::npos)
      << twins.err;
  EXPECT_EQ(second_last_line(twins.err),
            "why: two file names may not differ only in letter case (Windows would take them for "
            "one file) (file data/Readme.TXT and data/readme.txt)");

  // A damaged pack: the pack and the chunk.
  const kvn::FileEntry& largest = *std::max_element(
      m.files.begin(), m.files.end(),
      [](const kvn::FileEntry& a, const kvn::FileEntry& b) { return a.size < b.size; });
  std::uint32_t chunk = largest.chunks.at(0);
  const kvn::ChunkRef& first = m.chunks[chunk];
  fs::path pack = pack_path(out, m.packs[first.pack].sha256);
  kvn::Bytes original = read_file(pack);
  kvn::Bytes damaged = original;
  damaged[first.offset + first.stored / 2] ^= 0x5a;
  write_file(pack, damaged);
  RunResult broken = run_tool({"check-release", out.string(), "game", "--trust", trust});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.last_line().starts_with("integrity: ")) << broken.out;
  std::string hex = kvn::to_hex(m.packs[first.pack].sha256);
  EXPECT_NE(second_last_line(broken.out)
                .find("(file update/packs/" + hex.substr(0, 2) + "/" + hex + ".pack, pack " + hex +
                      ", chunk " + std::to_string(chunk) + ";"),
            std::string::npos)
      << broken.out;
  write_file(pack, original);

  // An expired release: the last line has its kind's word like every other.
  TempDir dead;
  ASSERT_EQ(publish(dead / "out", 1, {"--valid-days", "4", "--allow-expired"}).code, 0);
  RunResult expired = run_tool({"check-release", dead / "out", "game", "--trust", trust});
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(expired.last_line(), "expired: "s + kvn::diag::kReleaseExpired);
  EXPECT_TRUE(second_last_line(expired.out).starts_with("why: a release whose notAfter has passed"))
      << expired.out;

  // Every command's refusal has its why line: a table of one refusal each.
  std::vector<std::vector<std::string>> refusals = {
      {"check-manifest", signature(out, 1)},
      {"check-pointer", manifest(out, 1), "game", "stable"},
      {"check-trust", manifest(out, 1)},
      {"inspect", signature(out, 1)},
      {"diff", signature(out, 1), manifest(out, 1)},
      {"point", out.string(), "game", "stable", "7", "--trust", trust},
      {"keygen", key_.pem.string()},
  };
  for (const auto& args : refusals) {
    RunResult r = run_tool(args);
    EXPECT_EQ(r.code, 1) << args[0];
    // The check commands refuse on standard output, the others on standard error.
    bool check = args[0].starts_with("check-");
    const std::string& text = check ? r.out : r.err;
    EXPECT_TRUE(second_last_line(text).starts_with("why: ")) << args[0] << "\n" << text;
  }
}

TEST_F(ReleaseChecksTest, AStagedReleaseIsCheckedBeforeItIsPointedAt) {
  fs::path out = dir_ / "out";
  RunResult first = publish(out, 1, {});
  ASSERT_EQ(first.code, 0) << first.err;
  change_game_folder(folder_);
  RunResult staged = publish(out, 2, {"--no-pointer"});
  ASSERT_EQ(staged.code, 0) << staged.err;

  // publish lists what it wrote, in the order written, and only that.
  std::vector<std::string> wrote;
  std::istringstream lines(staged.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("wrote ")) wrote.push_back(line.substr(6));
  }
  ASSERT_GE(wrote.size(), 3u) << staged.out;
  EXPECT_EQ(wrote[wrote.size() - 2], "update/manifests/game/2.json.sig");
  EXPECT_EQ(wrote.back(), "update/manifests/game/2.json.zst");
  for (const std::string& path : wrote) EXPECT_TRUE(fs::is_regular_file(out / path)) << path;
  kvn::Manifest m2 = *kvn::parse_manifest(*read_manifest_file(manifest(out, 2)));
  std::size_t new_packs = wrote.size() - 2;
  EXPECT_GT(m2.packs.size(), new_packs) << "packs of release 1 are reused, not written again";

  const std::string trust = key_.trust.string();
  RunResult check =
      run_tool({"check-release", out.string(), "game", "--version", "2", "--trust", trust});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.last_line(), "ok 2 " + std::to_string(m2.chunks.size()));
  // The pointer still names 1; checked as current, release 1 passes.
  EXPECT_TRUE(run_tool({"check-release", out.string(), "game", "--trust", trust})
                  .last_line()
                  .starts_with("ok 1 "));

  // A staged release with a damaged pack is refused before any player sees it.
  fs::path pack = out / wrote.front();
  kvn::Bytes bytes = read_file(pack);
  bytes.resize(bytes.size() - 1);
  write_file(pack, bytes);
  RunResult damaged =
      run_tool({"check-release", out.string(), "game", "--version", "2", "--trust", trust});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.last_line(), "network: "s + kvn::diag::kStatusRefused);
  EXPECT_NE(second_last_line(damaged.out).find("shorter than the manifest's"), std::string::npos)
      << damaged.out;
}

// Runs `command` (a shell command line) on a pseudo-terminal made by script(1); returns what the
// terminal showed.
std::string on_terminal(const std::string& command, const fs::path& dir) {
  fs::path shown = dir / "terminal.txt";
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string line = "script -qec " + quoted + " /dev/null > '" + shown.string() + "' 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  std::ifstream in(shown, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ReleaseChecksTest, LongWorkShowsItsProgressOnATerminalOnly) {
  fs::path out = dir_ / "out";
  std::string command = "'" + kTool + "'";
  for (const std::string& a : publish_args(key_, folder_, out, 1)) command += " '" + a + "'";
  // Standard output goes to a file, standard error to the terminal.
  std::string shown = on_terminal(command + " > '" + dir_ / "publish.out" + "'", dir_.path());
  EXPECT_NE(shown.find('\r'), std::string::npos) << "redrawn in place";
  for (const char* words : {" files, ", " chunks, ", " read", "/s"}) {
    EXPECT_NE(shown.find(words), std::string::npos) << words << "\n" << shown;
  }
  std::ifstream published(dir_ / "publish.out");
  std::string out_text((std::istreambuf_iterator<char>(published)), {});
  EXPECT_NE(out_text.find("wrote update/game/stable.json"), std::string::npos);
  EXPECT_EQ(out_text.find('\r'), std::string::npos);

  std::string check = "'" + kTool + "' check-release '" + out.string() + "' game --trust '" +
                      key_.trust.string() + "' > '" + dir_ / "check.out" + "'";
  shown = on_terminal(check, dir_.path());
  EXPECT_NE(shown.find('\r'), std::string::npos);
  EXPECT_NE(shown.find(" checked"), std::string::npos) << shown;
  std::ifstream checked(dir_ / "check.out");
  std::string check_text((std::istreambuf_iterator<char>(checked)), {});
  EXPECT_TRUE(check_text.ends_with("\n")) << check_text;
  EXPECT_NE(check_text.find("\nok 1 "), std::string::npos) << check_text;

  // Not a terminal: not one byte more on standard error.
  RunResult quiet =
      run_tool({"check-release", out.string(), "game", "--trust", key_.trust.string()});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult quiet_publish = run_tool(publish_args(key_, folder_, dir_ / "out2", 1));
  EXPECT_EQ(quiet_publish.code, 0);
  EXPECT_EQ(quiet_publish.err, "");
}

}  // namespace
}  // namespace kst::test
