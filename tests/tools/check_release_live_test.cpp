// check-release against a live server: a published tree served by nginx over HTTPS with the test
// CA, read through the installer's own client, and the faults a CDN or an unfinished upload
// leaves behind (a stale pointer, a short or a long pack), each refused with its display text as
// the last line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "build_paths.h"
#include "hash.h"
#include "manifest/manifest.h"
#include "net/net_codes.h"
#include "published_tree.h"
#include "tool_codes.h"
#include "tool_runner.h"

namespace kst::test {
namespace {

using namespace std::string_literals;

const std::string kPki = std::string(kvn::test::binary_dir()) + "/test-pki/";
const std::string kServer =
    std::string(kvn::test::source_dir()) + "/tests/fixtures/content-server.sh";

// nginx serving `served`, stopped when the test ends.
class Nginx {
 public:
  // The command goes through a shell; the single quotes keep a path with spaces in one argument.
  Nginx(const fs::path& run, const fs::path& served) : run_(run) {
    std::string start = kServer + " start '" + run.string() + "' '" + served.string() + "' '" +
                        kPki + "localhost.pem' '" + kPki + "localhost.key'";
    // A failed start does not throw, so the test has to ask started() before it uses url().
    started_ = std::system(start.c_str()) == 0;
  }
  // Runs after a failed start as well.
  ~Nginx() { std::system((kServer + " stop '" + run_.string() + "'").c_str()); }
  bool started() const { return started_; }
  std::string url() const {
    std::string port(kvn::as_text(read_file(run_ / "port")));
    return "https://localhost:" + port.substr(0, port.find('\n')) + "/";
  }

 private:
  fs::path run_;
  bool started_ = false;
};

TEST(CheckReleaseLiveTest, ReadsTheServerAsTheInstallerDoesAndRefusesWhatACacheGetsWrong) {
  TempDir dir;
  ToolKey key = make_key(dir.path());
  fs::path folder = dir / "game";
  fs::path served = dir / "served";
  make_game_folder(folder);
  ASSERT_EQ(run_tool(publish_args(key, folder, served, 1)).code, 0);
  // Release 2 must differ from release 1, or it would have no pack of its own to damage below.
  change_game_folder(folder);
  ASSERT_EQ(run_tool(publish_args(key, folder, served, 2)).code, 0);
  kvn::Bytes text1 = *read_manifest_file(manifest_path(served, "game", 1));
  kvn::Manifest m2 = *kvn::parse_manifest(*read_manifest_file(manifest_path(served, "game", 2)));
  fs::path pointer = pointer_path(served, "game", "stable");
  kvn::Bytes pointer2 = read_file(pointer);
  // Carries the digest of release 1's real manifest, so the pointer agrees with that release and
  // is merely behind.
  std::string stale = pointer_document("game", "stable", 1, kvn::sha256(text1));
  // A pack only release 2 has.
  fs::path pack = pack_path(served, m2.packs.back().sha256);
  kvn::Bytes pack_bytes = read_file(pack);

  // Declared after `dir`, so it is destroyed first and the server is stopped while `dir` still
  // exists.
  Nginx nginx(dir / "nginx", served);
  ASSERT_TRUE(nginx.started());
  const std::vector<std::string> base = {"check-release",    nginx.url(), "game",         "--trust",
                                         key.trust.string(), "--ca",      kPki + "ca.pem"};

  struct Case {
    std::string what;
    std::function<void()> serve;
    std::vector<std::string> options;
    int code;
    // The exact last line, or only its beginning when it ends in '*'. A full run counts the
    // chunks, a run with --sample 1 one for each pack: 3 chunks in 2 packs would give "ok 2 3" and
    // "ok 2 2".
    std::string last_line;
  };
  // Undoes the damage of earlier cases; the pointer and this pack are the only files the cases
  // change.
  auto as_published = [&] {
    write_file(pointer, pointer2);
    write_file(pack, pack_bytes);
  };
  // One byte off in either direction is enough, and the two are told apart: a short pack ends as a
  // network refusal, a long one as a mismatch.
  kvn::Bytes short_pack(pack_bytes.begin(), pack_bytes.end() - 1);
  kvn::Bytes long_pack = pack_bytes;
  long_pack.push_back(0);
  // The order matters: all cases share one served tree, and one with an empty `serve` runs on what
  // the case before it left. The staged release needs the stale pointer still in place, and the
  // sampled short pack needs the short pack. A case inserted between such a pair must not change
  // these files.
  std::vector<Case> cases = {
      {"as published", as_published, {}, 0, "ok 2 " + std::to_string(m2.chunks.size())},
      {"a quick look",
       as_published,
       {"--sample", "1"},
       0,
       "ok 2 " + std::to_string(m2.packs.size())},
      {"the new version expected", as_published, {"--expect-version", "2"}, 0, "ok 2 *"},
      {"a stale pointer",
       [&] { write_file(pointer, kvn::as_bytes(stale)); },
       {"--expect-version", "2"},
       1,
       "mismatch: "s + kStalePointerCode},
      {"release 2 staged behind the stale pointer", [] {}, {"--version", "2"}, 0, "ok 2 *"},
      {"a short pack",
       [&] {
         // The stale pointer is still being served here. Restoring comes first because it also
         // writes the whole pack and would undo the next line.
         as_published();
         write_file(pack, short_pack);
       },
       {},
       1,
       "network: "s + kvn::diag::kStatusRefused},
      {"a short pack, sampled",
       [] {},
       {"--sample", "1"},
       1,
       "network: "s + kvn::diag::kStatusRefused},
      {"a long pack", [&] { write_file(pack, long_pack); }, {}, 1, "mismatch: "s + kLongPackCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    std::vector<std::string> args = base;
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_tool(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // "ok 2 *" is compared as the prefix "ok 2 ", which leaves the count open.
    if (c.last_line.ends_with('*')) {
      EXPECT_TRUE(r.last_line().starts_with(c.last_line.substr(0, c.last_line.size() - 1)))
          << r.out;
    } else {
      EXPECT_EQ(r.last_line(), c.last_line) << r.out;
    }
    // The leading line feed asks for the reason at the start of a line of its own.
    if (c.code != 0) {
      EXPECT_NE(r.out.find("\nwhy: "), std::string::npos) << r.out;
    }
  }

  // Without --ca the installer's compiled-in roots are used: they do not hold the test CA.
  as_published();
  // Drops --ca and its path, which must therefore stay the last two entries of `base`.
  std::vector<std::string> own_roots(base.begin(), base.end() - 2);
  RunResult r = run_tool(own_roots);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.last_line(), "network: "s + kvn::diag::kServerUnreachable) << r.out;
  // Nothing but https.
  std::string http = nginx.url();
  // Replaces the five letters of "https", so host and port stay the same and only the scheme
  // differs.
  http.replace(0, 5, "http");
  std::vector<std::string> plain = base;
  // Entry 0 is the command's name and entry 1 the address.
  plain[1] = http;
  EXPECT_EQ(run_tool(plain).last_line(), "insecure: "s + kvn::diag::kUrlNotHttps);
}

}  // namespace
}  // namespace kst::test
