// A TLS server whose answers are raw bytes a test writes itself, heads included: for what a
// scripted HTTP server cannot send (a content-length of "12a", trailers after a chunked body) and
// for a server that accepts and then never answers. Serves the test CA's "localhost" certificate
// on a loopback port; every connection carries one request and is closed after the answer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

class RawHttpsServer {
 public:
  // Takes the request head as received; returns the bytes to answer with, or nothing to hold
  // the connection open without a byte until the server stops.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;
  // `tls` false: connections are accepted and never spoken to, not even a TLS handshake.
  explicit RawHttpsServer(Handler handler, bool tls = true);
  ~RawHttpsServer();
  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "https://localhost:PORT/"
  std::size_t request_count() const { return requests_; }
  // Connections accepted so far, answered or not.
  std::size_t connection_count() const { return connections_; }

 private:
  void serve(void* client);

  Handler handler_;
  bool tls_;
  void* context_ = nullptr;   // SSL_CTX
  void* acceptor_ = nullptr;  // BIO
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> clients_;
};

}  // namespace kvn::test
