/*
 * Exercises the HTTPS client end to end against servers started on localhost inside the tests,
 * folding each fetch into one string that is either the body or the error's text. Most tests build
 * a client with agent() and fetch through outcome(), which joins a path to the server's base URL.
 * Tests of short limits or cancellation fill AgentSettings themselves, and heads that an ordinary
 * server would not produce come from a raw server that replies with scripted bytes. The length
 * rule, the limited body buffer and the error classification are checked directly, without a
 * connection.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "https_test_server.h"
#include "net/http_source.h"
#include "net/net_codes.h"
#include "raw_https_server.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::HttpsTestServer;
using test::ScopedEnv;
using test::SeenRequest;
using namespace std::chrono_literals;

// The limits are generous for a local exchange, so a failure seen through this client should come
// from what the test provokes and not from a timeout. Callers pass other roots, or null, to make
// trust fail.
HttpAgent agent(std::shared_ptr<const RootStore> roots = test::test_roots()) {
  AgentSettings s;
  s.root_store = std::move(roots);
  s.connect_limit = 10s;
  s.response_limit = 30s;
  s.body_limit = 60s;
  return build_agent(s);
}

// The "ok " prefix keeps a body apart from an error text: an empty body gives "ok ", a failure
// gives something like "network: " and its code. The results of parsing and joining are
// dereferenced unchecked, so the path must be relative and acceptable to join.
std::string outcome(const HttpAgent& a, const HttpsTestServer& server, std::uint64_t limit,
                    std::string_view path = "doc") {
  auto url = join(*parse_base_url(server.base_url()), path);
  auto body = fetch_body(a, *url, limit);
  return body ? "ok " + std::string(as_text(*body)) : body.error().display();
}

TEST(HttpClientTest, FetchBodyStatusesAndLimits) {
  HttpsTestServer server([](const SeenRequest& req, httplib::Response& res) {
    // Dropping the leading slash turns "/status/404" into "status/404"; the seven characters of
    // "status/" are then cut off and 404 is read as the number.
    std::string p = req.path.substr(1);
    if (p.starts_with("status/")) {
      res.status = std::stoi(p.substr(7));
      // A redirect needs a target, or the client could refuse it merely for lacking one.
      if (res.status / 100 == 3) res.set_header("Location", "https://localhost/elsewhere");
      if (res.status != 204) res.set_content("x", "text/plain");  // 204 has no body
      return;
    }
    res.set_content(p == "ten" ? "0123456789" : "", "application/octet-stream");
  });
  HttpAgent a = agent();
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty body
  // passes even with a limit of 0.
  EXPECT_EQ(outcome(a, server, 10, "ten"), "ok 0123456789");
  EXPECT_EQ(outcome(a, server, 9, "ten"), "invalid: "s + diag::kBodyTooLong);
  EXPECT_EQ(outcome(a, server, 0, "empty"), "ok ");
  // The status picks the kind of error: redirects are insecure, 404 and 410 mean not found, and
  // the rest are network errors. That includes 204 and 206, which HTTP counts as successes but a
  // fetch of a whole body does not accept.
  const std::pair<int, std::string> statuses[] = {
      {301, "insecure: "s + diag::kRedirected},     {302, "insecure: "s + diag::kRedirected},
      {307, "insecure: "s + diag::kRedirected},     {404, "not found: "s + diag::kStatusRefused},
      {410, "not found: "s + diag::kStatusRefused}, {204, "network: "s + diag::kStatusRefused},
      {206, "network: "s + diag::kStatusRefused},   {403, "network: "s + diag::kStatusRefused},
      {500, "network: "s + diag::kStatusRefused},   {503, "network: "s + diag::kStatusRefused},
  };
  for (const auto& [status, expected] : statuses) {
    EXPECT_EQ(outcome(a, server, 100, "status/" + std::to_string(status)), expected) << status;
  }
  // Redirects are never followed: one request per fetch.
  EXPECT_EQ(server.request_count(), 3u + std::size(statuses));
  for (const SeenRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.user_agent, "KestruneLauncher/1");
    EXPECT_EQ(r.accept_encoding, "");
  }
}

TEST(HttpClientTest, ConnectionsAreReused) {
  HttpsTestServer server(
      [](const SeenRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  HttpAgent a = agent();
  // The agent is shared by all five fetches; a new one for each fetch would have no earlier
  // connection to pick up.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome(a, server, 10), "ok ok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  // The client's port identifies its TCP connection, so five requests from one port mean that one
  // connection carried them all.
  for (const SeenRequest& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
}

TEST(HttpClientTest, RefusesPlainHttpWithoutSendingAnything) {
  HttpAgent a = agent();
  // The agent is called directly because parse_base_url already refuses the http scheme, so such a
  // URL cannot reach it through outcome(). The error code tells a refused scheme from a failed
  // connection, which would be kServerUnreachable.
  auto ex = a.get("http://localhost:1/doc", {}, [](const ResponseHead&) { return BodyPlan{}; });
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().display(), "insecure: "s + diag::kTransportNotHttps);
}

TEST(HttpClientTest, TransportFailuresAreNetworkErrors) {
  HttpsTestServer server(
      [](const SeenRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  HttpsTestServer wrong_host(
      [](const SeenRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); },
      "wronghost");
  // An untrusted issuer, a certificate for another name, and nobody listening.
  EXPECT_EQ(outcome(agent(test::unrelated_roots()), server, 10),
            "network: "s + diag::kServerUnreachable);
  // The client has its usual roots here, so the refusal has to come from the name in the
  // certificate.
  EXPECT_EQ(outcome(agent(), wrong_host, 10), "network: "s + diag::kServerUnreachable);
  // A missing root store must make the connection fail instead of falling back to the system's
  // roots.
  EXPECT_EQ(outcome(agent(nullptr), server, 10), "network: "s + diag::kServerUnreachable);
  // A server that has just been destroyed yields a port with no listener. The number is copied out
  // before the scope ends because the server is gone afterwards.
  int dead_port;
  {
    HttpsTestServer gone([](const SeenRequest&, httplib::Response&) {});
    dead_port = gone.port();
  }
  auto url = parse_base_url("https://localhost:" + std::to_string(dead_port) + "/");
  EXPECT_EQ(fetch_body(agent(), *url, 10).error().display(),
            "network: "s + diag::kServerUnreachable);
}

TEST(HttpClientTest, OnlyTheGivenRootsAreTrusted) {
  // OpenSSL's default locations are pointed at the test CA: the client must still refuse.
  HttpsTestServer server(
      [](const SeenRequest&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // The variables are set before either client is built, so a lookup at build time is caught as
  // well as one at connection time.
  ScopedEnv file("SSL_CERT_FILE", test::pki_path("ca.pem").c_str());
  ScopedEnv dir("SSL_CERT_DIR", test::pki_path("").c_str());
  ScopedEnv bundle("CURL_CA_BUNDLE", test::pki_path("ca.pem").c_str());
  EXPECT_EQ(outcome(agent(test::unrelated_roots()), server, 10),
            "network: "s + diag::kServerUnreachable);
  // The same server answers a client with the right roots, which shows that the refusal above was
  // about trust and not about an unreachable server.
  EXPECT_EQ(outcome(agent(), server, 10), "ok ok");
}

TEST(HttpClientTest, TimeLimits) {
  // The handler captures the server that is still being constructed; this works because it runs
  // only when a request arrives, after construction.
  HttpsTestServer server([&](const SeenRequest& req, httplib::Response& res) {
    if (req.path == "/slow-head") {
      // Five seconds is well beyond the response limit of 1500 ms set below, so the client gives
      // up before any head arrives.
      server.wait(5s);
      res.set_content("late", "text/plain");
    } else if (req.path == "/stall") {
      server.stalled_body(res, "abc", 100);
    } else {
      server.short_body(res, "abc", 100);
    }
  });
  AgentSettings s;
  s.root_store = test::test_roots();
  s.response_limit = 1500ms;
  s.body_limit = 2s;
  HttpAgent a = build_agent(s);
  // How far the exchange got decides the code: without a head the server counts as unreachable,
  // while a body that stalls or ends before its announced length is cut.
  EXPECT_EQ(outcome(a, server, 1000, "slow-head"), "network: "s + diag::kServerUnreachable);
  EXPECT_EQ(outcome(a, server, 1000, "stall"), "network: "s + diag::kBodyCut);
  EXPECT_EQ(outcome(a, server, 1000, "short"), "network: "s + diag::kBodyCut);

  // Only the overall limit is set here, so it has to end a stalled body by itself, even though the
  // head arrived in time.
  AgentSettings overall;
  overall.root_store = test::test_roots();
  overall.overall_limit = 1s;
  EXPECT_EQ(outcome(build_agent(overall), server, 1000, "stall"), "network: "s + diag::kBodyCut);
}

TEST(HttpClientTest, ContentLengthRule) {
  // One leading plus and surrounding blanks are accepted, then digits up to the largest 64-bit
  // value. One more than that is no length at all, not a value wrapped to 0. The control character
  // and the 5 are separate literals because a hex escape would otherwise take the 5 as another
  // digit.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"123", 123},
      {"+123", 123},
      {" 42\t", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"\x01"
       "5",
       std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_content_length(text), expected) << text;
}

// Heads the scripted server cannot send, end to end through the client: a content-length the
// rule refuses is no length (the body runs to the connection's end, not to the number libcurl
// would read out of it), and trailers after a chunked body do not plan the body again.
TEST(HttpClientTest, HeadEdgeCases) {
  // Twenty bytes, which the chunked text announces as hexadecimal 14 and the ranges below as 0-19.
  // A change of length has to be made in all these places.
  const std::string body = "0123456789abcdefghij";
  // Trailers with a blank line among them (an empty folded continuation), which the header
  // function receives like the empty line that ends a head; a trailer must not rewrite the head
  // either.
  const std::string chunked_with_trailers = "Transfer-Encoding: chunked\r\n\r\n14\r\n" + body +
                                            "\r\n0\r\nX-Check: 1\r\n \r\nContent-Range: bytes "
                                            "5-24/100\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // after the status line
    std::string expected;
  };
  // A refused length must yield the whole body: reading "12a" as 12 would return only the first
  // twelve bytes. The connection's end marks the end of the body in those cases, and the byte
  // limit still applies.
  const std::vector<Case> cases{
      {"plain length", "Content-Length: 20\r\n\r\n" + body, "ok " + body},
      {"length with a plus", "Content-Length: +20\r\n\r\n" + body, "ok " + body},
      {"letters after the digits", "Content-Length: 12a\r\n\r\n" + body, "ok " + body},
      {"negative", "Content-Length: -1\r\n\r\n" + body, "ok " + body},
      {"blank inside", "Content-Length: 1 2\r\n\r\n" + body, "ok " + body},
      {"letters only", "Content-Length: abc\r\n\r\n" + body, "ok " + body},
      {"lone minus", "Content-Length: -\r\n\r\n" + body, "ok " + body},
      {"refused length, longer body than the limit", "Content-Length: 5x\r\n\r\n" + body + body,
       "invalid: "s + diag::kBodyTooLong},
      {"chunked with trailers", chunked_with_trailers, "ok " + body},
      {"chunked with a refused length", "Content-Length: -5\r\n" + chunked_with_trailers,
       "ok " + body},
  };
  for (const Case& c : cases) {
    test::RawHttpsServer server([&](const std::string&) -> std::optional<std::string> {
      return "HTTP/1.1 200 OK\r\n" + c.head;
    });
    HttpAgent a = agent();
    auto url = join(*parse_base_url(server.base_url()), "doc");
    // The limit of 30 lies between the single body of 20 bytes and the doubled one of 40, so only
    // the doubled one is refused.
    auto got = fetch_body(a, *url, 30);
    EXPECT_EQ(got ? "ok " + std::string(as_text(*got)) : got.error().display(), c.expected)
        << c.name;
  }

  // A pack range, read whole and streamed: trailers must not leave an empty buffer that passes
  // for the range, and a refused length must not cut the range short.
  for (const std::string& head :
       {"Content-Range: bytes 0-19/100\r\n" + chunked_with_trailers,
        "Content-Range: bytes 0-19/100\r\nContent-Length: 10z\r\n\r\n" + body}) {
    // The trailer's range 5-24 is also 20 bytes long, so if it replaced the head's 0-19 the length
    // would still match and only the start would differ.
    test::RawHttpsServer server([&](const std::string&) -> std::optional<std::string> {
      return "HTTP/1.1 206 Partial Content\r\n" + head;
    });
    auto source =
        open_release_source(*parse_base_url(server.base_url()), "stable", test::test_roots());
    ASSERT_TRUE(source);
    (*source)->set_sleeper([](std::chrono::milliseconds) {});
    Sha256Digest pack{};
    // Twenty bytes from offset 0 correspond to "bytes 0-19", since the end of a Content-Range is
    // inclusive.
    auto range = (*source)->fetch_range(pack, 0, 20);
    ASSERT_TRUE(range) << range.error().display() << " " << head;
    EXPECT_EQ(as_text(*range), body) << head;

    // Clearing on restart keeps the pieces of an abandoned attempt out of the result, which must
    // equal the body exactly once.
    struct Collect : RangeSink {
      std::string got;
      void restart() override { got.clear(); }
      bool take(ByteView piece) override {
        got += as_text(piece);
        return true;
      }
    } sink;
    auto streamed = (*source)->stream_range(pack, 0, 20, sink);
    ASSERT_TRUE(streamed) << streamed.error().display() << " " << head;
    EXPECT_EQ(sink.got, body) << head;
  }
}

// Stop reaches every blocking call: a server that never speaks TLS, and one that takes the
// request and never answers, hold the client until the flag is raised, and a raised flag sends
// nothing at all.
TEST(HttpClientTest, TheCancelFlagEndsEveryWait) {
  // Without TLS the client is held in the handshake; with TLS it gets as far as sending the
  // request and waits for an answer.
  for (const bool tls : {false, true}) {
    test::RawHttpsServer server([](const std::string&) { return std::nullopt; }, tls);
    std::atomic<bool> cancel{false};
    AgentSettings s;
    s.root_store = test::test_roots();
    s.connect_limit = 10s;
    s.response_limit = 30s;
    s.body_limit = 60s;
    // The agent gets a pointer to the flag, so the flag must outlive every fetch made with these
    // settings.
    s.cancel = &cancel;
    std::thread stop([&] {
      // The flag is raised only once the server has seen the client, so that it interrupts a wait
      // in progress. A server without TLS can never read a request, so connections are counted
      // there instead.
      while ((tls ? server.request_count() : server.connection_count()) == 0) {
        std::this_thread::sleep_for(10ms);
      }
      cancel = true;
    });
    auto got = fetch_body(build_agent(s), *join(*parse_base_url(server.base_url()), "doc"), 10);
    // The join comes before the first ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable would end the whole process.
    stop.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled) << got.error().display() << " " << tls;

    // The flag is still raised for the second fetch, and an unchanged connection count shows that
    // not even a TCP connection was opened.
    const std::size_t connections = server.connection_count();
    EXPECT_EQ(fetch_body(build_agent(s), *join(*parse_base_url(server.base_url()), "doc"), 10)
                  .error()
                  .kind(),
              ErrorKind::Cancelled);
    EXPECT_EQ(server.connection_count(), connections);
  }
}

TEST(HttpClientTest, LimitedBodyNeverReservesBeyondTheLimit) {
  // The size hint of 2^40 bytes stands for a huge announced length; the reservation must be capped
  // by the limit of 100.
  LimitedBody huge_hint(100, 1ull << 40);
  Bytes b = huge_hint.take();
  EXPECT_LE(b.capacity(), 100u);
  // "abc" and "de" fill the limit of 5 exactly, which is still allowed. The next piece is refused,
  // yet one byte of it is kept, so the result holds 6 bytes: the limit and one more.
  LimitedBody body(5, 0);
  EXPECT_TRUE(body.append(as_bytes("abc")));
  EXPECT_TRUE(body.append(as_bytes("de")));
  EXPECT_FALSE(body.over_limit());
  EXPECT_FALSE(body.append(as_bytes("fghij")));
  EXPECT_TRUE(body.over_limit());
  EXPECT_EQ(body.take().size(), 6u);
}

TEST(HttpClientTest, ErrorClassification) {
  // A refused scheme is a security matter and must not be reported as an ordinary network failure.
  EXPECT_EQ(classify_transport_error(TransportFailure::NotHttps).display(),
            "insecure: "s + diag::kTransportNotHttps);
  EXPECT_EQ(classify_transport_error(TransportFailure::Other).display(),
            "network: "s + diag::kServerUnreachable);
}

}  // namespace
}  // namespace kvn
