// An HTTPS server inside the test process whose every answer a test scripts: any status, header
// or body fault. It serves the test CA's certificate for "localhost" on a loopback port.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace kvn::test {

// Directory of the test certificates made by the build (tests/fixtures/make-test-pki.sh).
std::string pki_path(std::string_view file);
// The test CA as a root store, and an unrelated CA that signed nothing the servers use.
std::shared_ptr<const RootStore> test_roots();
std::shared_ptr<const RootStore> unrelated_roots();

struct SeenRequest {
  std::string method;
  std::string path;
  std::string range;  // the "Range" header as sent, empty when absent
  std::string user_agent;
  std::string accept_encoding;
  int remote_port = 0;
};

class HttpsTestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  explicit HttpsTestServer(Handler handler, std::string_view cert = "localhost");
  ~HttpsTestServer();

  int port() const { return port_; }
  std::string base_url() const;  // "https://localhost:PORT/"
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  bool stopping() const { return stopping_; }

  // Body helpers for handlers.
  // Sends `head_bytes` of a body that claims `declared` bytes, then closes the connection.
  void short_body(httplib::Response& res, std::string body, std::size_t declared);
  // Sends `prefix` of the body, then nothing until the server stops (or 30 s pass).
  void stalled_body(httplib::Response& res, std::string prefix, std::size_t declared);
  // Waits before answering at all (a server that is slow to send its response head).
  void wait(std::chrono::milliseconds d) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kvn::test
