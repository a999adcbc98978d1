// Runs against a real proxy on loopback that CTest starts before this test (tests/fixtures).
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "build_paths.h"
#include "https_test_server.h"
#include "net/http.h"
#include "net/net_codes.h"
#include "temp_dir.h"

namespace kvn {
namespace {

using namespace std::string_literals;

using test::HttpsTestServer;
using test::ScopedEnv;
using test::SeenRequest;

std::string read(const std::string& path) {
  return test::read_text(path);
}

class ProxyTest : public ::testing::Test {
 protected:
  const std::string dir = std::string(test::binary_dir()) + "/test-proxy";
  const std::string proxy = "http://127.0.0.1:" + read(dir + "/port").substr(0, 5);
  HttpsTestServer server{
      [](const SeenRequest&, httplib::Response& res) { res.set_content("hello", "text/plain"); }};
  // Every proxy variable starts unset, whatever the environment of the test run holds.
  ScopedEnv vars[8] = {{"ALL_PROXY", nullptr},   {"all_proxy", nullptr},  {"HTTPS_PROXY", nullptr},
                       {"https_proxy", nullptr}, {"HTTP_PROXY", nullptr}, {"http_proxy", nullptr},
                       {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};

  std::size_t connects() {
    std::string log = read(dir + "/proxy.log");
    std::string needle = "CONNECT localhost:" + std::to_string(server.port());
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string fetch() {
    AgentSettings s;
    s.root_store = test::test_roots();
    auto body = fetch_body(build_agent(s), *parse_base_url(server.base_url()), 100);
    return body ? std::string(as_text(*body)) : body.error().display();
  }
};

TEST_F(ProxyTest, HttpsProxyTunnelsWithConnect) {
  ScopedEnv https("HTTPS_PROXY", proxy.c_str());
  ASSERT_EQ(connects(), 0u);
  EXPECT_EQ(fetch(), "hello");
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ProxyTest, ExcludedHostsGoDirect) {
  ScopedEnv https("HTTPS_PROXY", proxy.c_str());
  {
    ScopedEnv no("NO_PROXY", "example.invalid,localhost");
    EXPECT_EQ(fetch(), "hello");
  }
  {
    ScopedEnv lower("no_proxy", "localhost");
    EXPECT_EQ(fetch(), "hello");
  }
  EXPECT_EQ(connects(), 0u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ProxyTest, FirstSetVariableWins) {
  // ALL_PROXY outranks HTTPS_PROXY: a dead proxy there fails the request.
  ScopedEnv https("HTTPS_PROXY", proxy.c_str());
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(fetch(), "network: "s + diag::kServerUnreachable);
  EXPECT_EQ(server.request_count(), 0u);
#ifndef _WIN32
  // Windows environment names ignore case: there all_proxy is ALL_PROXY itself.
  ScopedEnv lower_all("all_proxy", proxy.c_str());  // still behind ALL_PROXY
  EXPECT_EQ(fetch(), "network: "s + diag::kServerUnreachable);
#endif
}

// An https proxy's certificate is checked like the server's: against the client's own roots
// (not the system's bundle, which lacks the test CA, and not nothing) and for the proxy's name.
TEST_F(ProxyTest, HttpsProxyCertificateIsCheckedAgainstTheGivenRoots) {
  const std::string tls = "https://localhost:" + read(dir + "/tls-port").substr(0, 5);
  const std::string wrong = "https://localhost:" + read(dir + "/wrong-tls-port").substr(0, 5);
  {
    ScopedEnv https("HTTPS_PROXY", tls.c_str());
    EXPECT_EQ(fetch(), "hello");
    EXPECT_EQ(connects(), 1u);
  }
  {
    ScopedEnv https("HTTPS_PROXY", wrong.c_str());
    EXPECT_EQ(fetch(), "network: "s + diag::kServerUnreachable);
  }
  {
    // Roots that do not hold the proxy's issuer: refused before anything reaches the proxy.
    ScopedEnv https("HTTPS_PROXY", tls.c_str());
    AgentSettings s;
    s.root_store = test::unrelated_roots();
    auto body = fetch_body(build_agent(s), *parse_base_url(server.base_url()), 100);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().display(), "network: "s + diag::kServerUnreachable);
  }
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ProxyTest, LowerCaseHttpProxyIsUsedLast) {
  ScopedEnv http("http_proxy", proxy.c_str());
  EXPECT_EQ(fetch(), "hello");
  EXPECT_EQ(connects(), 1u);
}

}  // namespace
}  // namespace kvn
