/*
 * Runs the HTTPS release source against a test server whose answers each test scripts, covering
 * pack ranges, release pointers and manifests. The fixture opens the source on that server and
 * records retry pauses instead of sleeping, so the backoff can be checked at once. Results and
 * errors are mostly compared as short texts, and the server's request count tells a call refused
 * up front from one that failed once or was retried to the limit. The last tests work without a
 * server, on decompression, URL joining and a source that throws.
 */
#include "net/http_source.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zstd.h>

#include <stdexcept>

#include "diag_codes.h"
#include "https_test_server.h"
#include "manifest/manifest_codes.h"
#include "net/net_codes.h"
#include "net/pointer_fetch.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::HttpsTestServer;
using test::SeenRequest;
using namespace std::chrono_literals;

// The digest only names the pack in the URL. It is the hash of the word "pack", not of the 100
// bytes served, and the range reads still succeed: a part of a pack cannot be checked against the
// digest of the whole.
const Sha256Digest kPack = sha256(std::string_view("pack"));
const std::string kPackHex = to_hex(kPack);

// The buffer starts at the worst-case size so the compression always fits, then shrinks to the
// bytes written. Left in place, the zero padding would be read as the start of another frame.
std::string zstd_of(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(n);
  return out;
}

// A source on the test server whose pauses are recorded instead of slept.
struct Fixture {
  // The path is appended to the server's base URL as it stands, so "dl" puts every request under
  // /dl/.
  explicit Fixture(HttpsTestServer::Handler handler, std::string path = "")
      : server(std::move(handler)) {
    auto base = parse_base_url(server.base_url() + path);
    source = std::move(*open_release_source(*base, "stable", test::test_roots()));
    // The sleeper keeps a pointer to this fixture, so the fixture must stay where it was built for
    // as long as the source is used.
    source->set_sleeper([this](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  }
  // Folds both outcomes into one text, "ok " plus the bytes or the displayed error, so that one
  // comparison covers either.
  std::string range(std::uint64_t offset, std::uint64_t length) {
    auto r = source->pack_reader().fetch_range(kPack, offset, length);
    return r ? "ok " + std::string(as_text(*r)) : r.error().display();
  }
  // Declared before the source so that it is destroyed after it.
  HttpsTestServer server;
  std::unique_ptr<HttpReleaseSource> source;
  std::vector<long> pauses;
};

// Answers a range request of a 100-byte pack the way `mode` says.
void answer_range(HttpsTestServer& server, const SeenRequest& req, httplib::Response& res,
                  std::string_view mode) {
  // 10 digits, 52 letters and 38 dots make 100 bytes, so offset 10 is "a" and offset 99 is a dot.
  const std::string pack =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" + std::string(38, '.');
  // "bytes=first-last"
  std::size_t dash = req.range.find('-');
  // "bytes=" is six characters long. For "bytes=10-19" the dash is at 8, which gives first 10 and
  // last 19.
  std::uint64_t first = std::stoull(req.range.substr(6, dash - 6));
  std::uint64_t last = std::stoull(req.range.substr(dash + 1));
  // The last offset is inclusive, hence the plus one: 10-19 is ten bytes, "abcdefghij".
  std::string body = pack.substr(first, last - first + 1);
  std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/100";
  res.status = 206;
  if (mode == "star") cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*";
  if (mode == "noslash") cr = "bytes " + std::to_string(first) + "-" + std::to_string(last);
  // For a request of 0-9 this claims 0-10 while the body keeps its ten bytes, so only the header
  // is off.
  if (mode == "wrong") cr = "bytes 0-" + std::to_string(last + 1) + "/100";
  if (mode == "blank")
    cr = "  bytes +" + std::to_string(first) + " - " + std::to_string(last) + " /100 ";
  if (mode != "missing") res.set_header("Content-Range", cr);
  // The Content-Range set above stays on the response, so the status is what gives this answer
  // away before its length does.
  if (mode == "whole") {
    res.status = 200;
    body = pack;
  }
  // Short and long bodies keep the correct Content-Range, so only counting the bytes can reveal
  // them.
  if (mode == "short") body.pop_back();
  if (mode == "long") body += "!";
  // Passes on three bytes together with the full size, so the body ends before its announced
  // length. The return keeps set_content below from replacing that answer.
  if (mode == "cut") {
    server.short_body(res, body.substr(0, 3), body.size());
    return;
  }
  res.set_content(body, "application/octet-stream");
}

TEST(PackReaderTest, ReadsExactlyTheRange) {
  // The handler refers to f inside f's own initializer. That works because it runs only when a
  // request arrives, after construction is done.
  Fixture f([&](const SeenRequest& req,
                httplib::Response& res) { answer_range(f.server, req, res, "ok"); },
            "dl");
  EXPECT_EQ(f.range(0, 10), "ok 0123456789");
  EXPECT_EQ(f.range(99, 1), "ok .");
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Packs are spread over folders named after the first two hex digits of their digest.
  EXPECT_EQ(seen[0].path, "/dl/update/packs/" + kPackHex.substr(0, 2) + "/" + kPackHex + ".pack");
  EXPECT_EQ(seen[0].range, "bytes=0-9");
  EXPECT_EQ(seen[1].range, "bytes=99-99");
  EXPECT_TRUE(f.pauses.empty());
}

TEST(PackReaderTest, ContentRangeRule) {
  // The total may be "*", and blanks or a plus sign are tolerated, but the slash must be there and
  // the offsets must match. The single request per mode shows that a wrong header is not retried.
  for (const auto& [mode, expected] : std::vector<std::pair<std::string, std::string>>{
           {"star", "ok 0123456789"},
           {"blank", "ok 0123456789"},
           {"noslash", "network: "s + diag::kContentRangeWrong},
           {"wrong", "network: "s + diag::kContentRangeWrong},
           {"missing", "network: "s + diag::kContentRangeWrong}}) {
    Fixture f([&](const SeenRequest& req, httplib::Response& res) {
      answer_range(f.server, req, res, mode);
    });
    EXPECT_EQ(f.range(0, 10), expected) << mode;
    EXPECT_EQ(f.server.request_count(), 1u) << mode;
  }
  // The total is not compared with anything, so 1000 passes. The refused texts lack the slash, the
  // first number, digits after the sign, or the bytes unit, and the last has a control byte where
  // only a blank may stand.
  EXPECT_TRUE(content_range_matches("bytes 0-99/1000", 0, 99));
  EXPECT_FALSE(content_range_matches("bytes 0-99", 0, 99));
  EXPECT_FALSE(content_range_matches("bytes -99/100", 0, 99));
  EXPECT_FALSE(content_range_matches("bytes 0-+/100", 0, 99));
  EXPECT_FALSE(content_range_matches("octets 0-99/100", 0, 99));
  EXPECT_FALSE(content_range_matches("bytes 0-99\x01/100", 0, 99));
}

TEST(PackReaderTest, WhichFailuresAreRetried) {
  struct Case {
    std::string mode;
    std::string expected;
    std::size_t requests;
  };
  // Server errors, 408, 429, 204 and bodies that end early may pass, so they get four attempts.
  // Other refusals, redirects and bodies that are too long are final after one. 404 and 410 are
  // told apart as "not found".
  const Case cases[] = {
      {"whole", "network: "s + diag::kStatusRefused,
       1},  // 200 with the whole pack: the range was ignored
      {"status 403", "network: "s + diag::kStatusRefused, 1},
      {"status 416", "network: "s + diag::kStatusRefused, 1},
      {"status 404", "not found: "s + diag::kStatusRefused, 1},
      {"status 410", "not found: "s + diag::kStatusRefused, 1},
      {"status 301", "insecure: "s + diag::kRedirected, 1},
      {"status 503", "network: "s + diag::kStatusRefused, 4},
      {"status 500", "network: "s + diag::kStatusRefused, 4},
      {"status 429", "network: "s + diag::kStatusRefused, 4},
      {"status 408", "network: "s + diag::kStatusRefused, 4},
      {"status 204", "network: "s + diag::kStatusRefused, 4},
      {"short", "network: "s + diag::kRangeShort, 4},
      {"cut", "network: "s + diag::kBodyCut, 4},
      {"long", "invalid: "s + diag::kBodyTooLong, 1},
  };
  for (const Case& c : cases) {
    Fixture f([&](const SeenRequest& req, httplib::Response& res) {
      if (c.mode.starts_with("status ")) {
        res.status = std::stoi(c.mode.substr(7));
        // A 204 response must not carry a body.
        if (res.status != 204) res.set_content("no", "text/plain");
        return;
      }
      answer_range(f.server, req, res, c.mode);
    });
    EXPECT_EQ(f.range(10, 10), c.expected) << c.mode;
    EXPECT_EQ(f.server.request_count(), c.requests) << c.mode;
    if (c.requests == 4) {
      // Four attempts have three pauses between them, each twice the one before, and none follows
      // the last failure.
      EXPECT_EQ(f.pauses, (std::vector<long>{500, 1000, 2000})) << c.mode;
    }
  }
}

TEST(PackReaderTest, RecoversWhenALaterAttemptSucceeds) {
  int calls = 0;
  Fixture f([&](const SeenRequest& req, httplib::Response& res) {
    // Attempts one and two come back a byte short and the third is whole, so exactly two pauses
    // are recorded.
    answer_range(f.server, req, res, ++calls < 3 ? "short" : "ok");
  });
  EXPECT_EQ(f.range(0, 4), "ok 0123");
  EXPECT_EQ(f.pauses, (std::vector<long>{500, 1000}));
}

TEST(PackReaderTest, RefusesBadLengthsWithoutRequesting) {
  Fixture f([](const SeenRequest&, httplib::Response&) {});
  EXPECT_EQ(f.range(0, 0), "invalid: "s + diag::kRangeLengthOutOfRange);
  EXPECT_EQ(f.range(0, kMaxRangeLength + 1), "invalid: "s + diag::kRangeLengthOutOfRange);
  // The length 2 is fine by itself, but the last offset, UINT64_MAX + 1, would wrap round to 0.
  EXPECT_EQ(f.range(UINT64_MAX, 2), "invalid: "s + diag::kRangeLengthOutOfRange);
  EXPECT_EQ(f.server.request_count(), 0u);
}

// The streamed read keeps the attempts and errors of fetch_range; each attempt starts the sink
// again, the sink never sees a byte past the range, and a sink that stops ends the read.
TEST(PackReaderTest, StreamedReadKeepsTheRules) {
  struct Recorder : RangeSink {
    // Clearing here means that seen holds the bytes of the last attempt only, not those of all
    // attempts joined.
    void restart() override {
      ++restarts;
      seen.clear();
    }
    // The piece is recorded before the answer is given, so a sink that stops still shows what it
    // was handed.
    bool take(ByteView piece) override {
      seen.append(as_text(piece));
      return !stop;
    }
    int restarts = 0;
    std::string seen;
    bool stop = false;
  };
  struct Case {
    std::string mode;
    bool stop;
    std::string expected;
    int restarts;
    std::string seen;
  };
  // "short" leaves the nine bytes of its fourth attempt. "long" sends eleven, of which the sink
  // gets ten. A 503 restarts the sink each time without giving it a byte, and a stop by the sink
  // counts as cancelled and is not retried.
  const Case cases[] = {
      {"ok", false, "ok 10", 1, "abcdefghij"},
      {"short", false, "network: "s + diag::kRangeShort, 4, "abcdefghi"},
      {"long", false, "invalid: "s + diag::kBodyTooLong, 1, "abcdefghij"},
      {"status 503", false, "network: "s + diag::kStatusRefused, 4, ""},
      {"ok", true, diag::kCancelled, 1, "abcdefghij"},
  };
  for (const Case& c : cases) {
    Fixture f([&](const SeenRequest& req, httplib::Response& res) {
      if (c.mode.starts_with("status ")) {
        res.status = std::stoi(c.mode.substr(7));
        return;
      }
      answer_range(f.server, req, res, c.mode);
    });
    EXPECT_TRUE(f.source->pack_reader().streams());
    Recorder sink;
    sink.stop = c.stop;
    auto got = f.source->pack_reader().stream_range(kPack, 10, 10, sink);
    EXPECT_EQ(got ? "ok " + std::to_string(*got) : got.error().display(), c.expected) << c.mode;
    EXPECT_EQ(sink.restarts, c.restarts) << c.mode;
    EXPECT_EQ(sink.seen, c.seen) << c.mode;
    // One restart for each request, including those that fail on their status.
    EXPECT_EQ(f.server.request_count(), static_cast<std::size_t>(c.restarts)) << c.mode;
  }
}

TEST(ReleaseSourceTest, FetchPointer) {
  const std::string hex = to_hex(sha256(std::string_view("m")));
  Fixture f([&](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/update/launcher/stable.json") {
      res.set_content(
          "{\"package\": \"launcher\", \"channel\": \"stable\", \"version\": 3, "
          "\"manifestSha256\": \"" +
              hex + "\"}",
          "application/json");
    } else if (req.path == "/update/game/stable.json") {  // names another package
      res.set_content(
          "{\"package\": \"launcher\", \"channel\": \"stable\", \"version\": 3, "
          "\"manifestSha256\": \"" +
              hex + "\"}",
          "application/json");
    } else if (req.path == "/update/big/stable.json") {
      // The body is nothing but spaces, yet the error is about its length, so the size limit is
      // applied before the text is parsed.
      res.set_content(std::string(4097, ' '), "application/json");
    } else {
      res.status = 404;
    }
  });
  auto p = f.source->fetch_pointer("launcher", "stable", 20s);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->version, 3u);
  EXPECT_EQ(to_hex(p->manifest_sha256), hex);
  auto err = [&](std::string_view package, std::string_view channel) {
    auto r = f.source->fetch_pointer(package, channel, 20s);
    return r ? std::string("ok") : r.error().display();
  };
  // The document is well formed and its address is right, but it names the launcher. Its own
  // package and channel must match what was asked for.
  EXPECT_EQ(err("game", "stable"),
            "invalid: the release pointer is for launcher/stable, expected game/stable");
  EXPECT_EQ(err("big", "stable"), "invalid: "s + diag::kBodyTooLong);
  EXPECT_EQ(err("none", "stable"), "not found: "s + diag::kStatusRefused);
  // The three calls below must be refused without a request, so the count has to stay at this
  // value.
  std::size_t before = f.server.request_count();
  EXPECT_EQ(err("launcher", "beta"), "mismatch: "s + diag::kChannelNotServed);
  EXPECT_EQ(err("Launcher", "stable"), "invalid: "s + diag::kPackageNameNotSlug);
  // "Stable" also differs from the served channel, yet the name rule is what gets reported, so
  // that check comes first.
  EXPECT_EQ(err("launcher", "Stable"), "invalid: "s + diag::kPackageNameNotSlug);
  EXPECT_EQ(f.server.request_count(), before);
}

TEST(ReleaseSourceTest, PointerLimitBoundsTheWholeRequest) {
  // The body starts with one byte and then stalls, so the connection succeeds and data flows. Only
  // a limit on the request as a whole ends this after the one second given below.
  Fixture f(
      [&](const SeenRequest&, httplib::Response& res) { f.server.stalled_body(res, "{", 100); });
  auto r = f.source->fetch_pointer("launcher", "stable", 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
}

TEST(ReleaseSourceTest, FetchManifest) {
  const std::string text = "{\"manifest\": true}\n";
  Fixture f([&](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/update/manifests/game/5.json.zst") {
      res.set_content(zstd_of(text), "application/octet-stream");
    } else if (req.path == "/update/manifests/game/5.json.sig") {
      res.set_content("{\"sig\": 1}", "application/json");
    } else if (req.path == "/update/manifests/game/6.json.zst") {
      res.set_content(zstd_of(text), "application/octet-stream");  // no signature beside it
    } else if (req.path == "/update/manifests/game/7.json.zst") {
      res.set_content("not zstd at all", "application/octet-stream");
    } else if (req.path == "/update/manifests/game/7.json.sig") {
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  });
  auto docs = f.source->fetch_manifest("game", 5);
  ASSERT_TRUE(docs) << docs.error().display();
  EXPECT_EQ(as_text(docs->manifest), text);
  EXPECT_EQ(as_text(docs->signature), "{\"sig\": 1}");

  auto err = [&](std::string_view package, std::uint32_t version) {
    auto r = f.source->fetch_manifest(package, version);
    return r ? std::string("ok") : r.error().display();
  };
  std::size_t before = f.server.request_count();
  // Version 6 has a good manifest but no signature, and the pair is refused as a whole.
  EXPECT_EQ(err("game", 6), "not found: "s + diag::kStatusRefused);
  EXPECT_EQ(f.server.request_count(), before + 2);  // the manifest came first
  EXPECT_EQ(err("game", 7), "integrity: "s + diag::kManifestZstdBroken);
  EXPECT_EQ(err("game", 8), "not found: "s + diag::kStatusRefused);
  // Version 6 took two requests, version 7 two and version 8 one. Version 7 still asked for its
  // signature, so the broken zstd data is only noticed once both documents are there.
  EXPECT_EQ(f.server.request_count(), before + 5);  // no signature request after a failure
  EXPECT_EQ(err("Game", 5), "invalid: "s + diag::kPackageNameNotSlug);
}

TEST(ReleaseSourceTest, ManifestDecompressionIsCapped) {
  // Exactly the limit still passes, and one byte more is refused as invalid. Damaged data is an
  // integrity error instead.
  std::string fits(kMaxManifestText, 'a');
  EXPECT_EQ(decompress_manifest(as_bytes(zstd_of(fits)))->size(), kMaxManifestText);
  fits.push_back('a');
  EXPECT_EQ(decompress_manifest(as_bytes(zstd_of(fits))).error().display(),
            "invalid: "s + diag::kManifestTooLarge);
  std::string z = zstd_of("hello");
  // Dropping the last two bytes leaves the frame unfinished, which must fail instead of returning
  // the part decoded so far.
  EXPECT_EQ(decompress_manifest(as_bytes(z.substr(0, z.size() - 2))).error().display(),
            "integrity: "s + diag::kManifestZstdBroken);
  // Two frames in a row are decoded as one text, "hellohello", hence 10 bytes.
  EXPECT_EQ(decompress_manifest(as_bytes(z + z)).value().size(), 10u);
}

TEST(ReleaseSourceTest, OpenJoinsTheUpdateRoot) {
  // The base has no slash at its end, so a plain relative join would replace "b". The update
  // folder must go below it.
  auto base = parse_base_url("https://content.kestrune.invalid/a/b");
  auto source = open_release_source(*base, "stable", test::test_roots());
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->update_root().text(), "https://content.kestrune.invalid/a/b/update/");
}

// Only fetch_pointer matters here. The other two exist because the base class needs them, and a
// read of packs would abort the test run.
class ThrowingSource : public ReleaseSource {
 public:
  Result<PointerTarget> fetch_pointer(std::string_view, std::string_view,
                                      std::chrono::milliseconds) override {
    throw std::runtime_error("fault");
  }
  Result<ManifestDocuments> fetch_manifest(std::string_view, std::uint32_t) override {
    return fail(ReleaseError::not_found("x"));
  }
  PackReader& pack_reader() override { std::abort(); }
};

TEST(PointerFetchTest, AbnormalEndBecomesNetworkError) {
  ThrowingSource throwing;
  PointerFetch fetch(throwing, "game", "stable", 1s);
  // The exception must not leave join. It comes out as an ordinary network error, which callers
  // handle like any failed read.
  EXPECT_EQ(fetch.join().error().display(), "network: "s + diag::kPointerReadFailed);
}

}  // namespace
}  // namespace kvn
