/*
 * Runs a scripted HTTPS server on a thread of its own inside the test process. Each GET is
 * recorded under a mutex and then passed to the test's handler, which fills the response and may
 * use the body helpers to cut it short or stall it. The destructor raises a stop flag that the
 * waiting loops poll, so that the server thread can be joined soon. Certificates and root stores
 * come from the build's PKI folder, and a small guard restores an environment variable when its
 * scope ends.
 */
#include "https_test_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "build_paths.h"
#include "temp_dir.h"

namespace kvn::test {

std::string pki_path(std::string_view file) {
  return std::string(binary_dir()) + "/test-pki/" + std::string(file);
}

std::shared_ptr<const RootStore> test_roots() {
  static auto roots =
      std::make_shared<const RootStore>(RootStore{read_existing_text(pki_path("ca.pem"))});
  return roots;
}

std::shared_ptr<const RootStore> unrelated_roots() {
  static auto roots =
      std::make_shared<const RootStore>(RootStore{read_existing_text(pki_path("other-ca.pem"))});
  return roots;
}

HttpsTestServer::HttpsTestServer(Handler handler, std::string_view cert) {
  std::string name(cert);
  server_ = std::make_unique<httplib::SSLServer>(pki_path(name + ".pem").c_str(),
                                                 pki_path(name + ".key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("test server cannot load its certificate");
  server_->set_keep_alive_max_count(1000);
  // The server would otherwise cut range responses itself; the tests decide what is sent.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Only the parsed ranges are dropped; the header text stays, so the handler still sees what
    // the client asked for.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method,
                     req.path,
                     req.get_header_value("Range"),
                     req.get_header_value("User-Agent"),
                     req.get_header_value("Accept-Encoding"),
                     req.remote_port};
    {
      // The lock ends before the handler runs, so a slow handler doesn't block other requests, and
      // a handler may call requests() itself.
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    handler(seen, res);
  });
  // Binding comes before the thread starts, so the port is known and a failed bind throws while
  // there is no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsTestServer::~HttpsTestServer() {
  // The flag must be set before the join: a stalled body or a wait() sees it within about 20 ms,
  // where the join could otherwise last as long as their full delay.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string HttpsTestServer::base_url() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

std::vector<SeenRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t HttpsTestServer::request_count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void HttpsTestServer::short_body(httplib::Response& res, std::string body, std::size_t declared) {
  res.set_content_provider(declared, "application/octet-stream",
                           [body = std::move(body)](std::size_t offset, std::size_t,
                                                    httplib::DataSink& sink) {
                             // With a 10-byte body and 100 declared, the first call at offset 0
                             // writes 10 bytes and the next, at offset 10, ends the response.
                             if (offset < body.size()) {
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             }
                             return false;  // closes the connection short of `declared`
                           });
}

void HttpsTestServer::stalled_body(httplib::Response& res, std::string prefix,
                                   std::size_t declared) {
  res.set_content_provider(
      declared, "application/octet-stream",
      [this, prefix = std::move(prefix)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < prefix.size()) {
          sink.write(prefix.data() + offset, prefix.size() - offset);
          return true;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      });
}

void HttpsTestServer::wait(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied before the change, which may invalidate the pointer from getenv. An
  // unset variable leaves old_ empty, distinct from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_variable(name_, old_ ? old_->c_str() : nullptr);
}

}  // namespace kvn::test
