/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads a request
 * head over TLS, passes it to the handler and writes the returned bytes unchanged. stopping_ links
 * the parts: it ends the accept loop and releases connections held open without an answer. The
 * destructor sets it, wakes the acceptor and joins the threads before freeing what they use.
 */
#include "raw_https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

#include "https_test_server.h"

namespace kvn::test {

RawHttpsServer::RawHttpsServer(Handler handler, bool tls)
    : handler_(std::move(handler)), tls_(tls) {
  // The certificate is loaded even when `tls` is false, so its files are needed in both modes.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(ctx, pki_path("localhost.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki_path("localhost.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("raw test server cannot load its certificate");
  }
  context_ = ctx;
  BIO* acceptor = BIO_new_accept("127.0.0.1:0");
  if (acceptor == nullptr) throw std::runtime_error("raw test server cannot listen");
  BIO_set_bind_mode(acceptor, BIO_BIND_REUSEADDR);
  // The first call on an accept BIO only binds and listens; the calls in the thread wait for
  // connections. Port 0 lets the system choose a free one.
  if (BIO_do_accept(acceptor) <= 0) throw std::runtime_error("raw test server cannot bind");
  acceptor_ = acceptor;
  BIO_ADDR* address = BIO_ADDR_new();
  BIO_sock_info_u info{};
  info.addr = address;
  if (BIO_sock_info(static_cast<int>(BIO_get_fd(acceptor, nullptr)), BIO_SOCK_INFO_ADDRESS,
                    &info) != 1) {
    throw std::runtime_error("raw test server has no port");
  }
  const unsigned short raw = BIO_ADDR_rawport(address);  // in network order
  const auto* bytes = reinterpret_cast<const unsigned char*>(&raw);
  // Reads the high byte first whatever the host's byte order: bytes 31 and 144 give 31 * 256 + 144
  // = 8080.
  port_ = bytes[0] << 8 | bytes[1];
  BIO_ADDR_free(address);
  thread_ = std::thread([this] {
    while (BIO_do_accept(static_cast<BIO*>(acceptor_)) > 0) {
      BIO* client = BIO_pop(static_cast<BIO*>(acceptor_));
      if (stopping_) {
        BIO_free_all(client);
        break;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      clients_.emplace_back([this, client] { serve(client); });
    }
  });
}

RawHttpsServer::~RawHttpsServer() {
  // Set before the wake-up connection, so that the accept loop sees it and leaves.
  stopping_ = true;
  // Wakes the accepting thread with one last connection.
  BIO* wake = BIO_new_connect(("127.0.0.1:" + std::to_string(port_)).c_str());
  if (wake != nullptr) {
    BIO_do_connect(wake);
    BIO_free_all(wake);
  }
  // Joined first: after this no thread can be added to clients_ while it is being walked.
  thread_.join();
  {
    std::lock_guard lock(mu_);
    for (std::thread& t : clients_) t.join();
  }
  BIO_free_all(static_cast<BIO*>(acceptor_));
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string RawHttpsServer::base_url() const {
  return "https://localhost:" + std::to_string(port_) + "/";
}

void RawHttpsServer::serve(void* client_bio) {
  BIO* client = static_cast<BIO*>(client_bio);
  auto hold = [this] {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  if (!tls_) {
    hold();
    BIO_free_all(client);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  // The SSL object now owns the BIO for both directions, so SSL_free() closes the connection too.
  SSL_set_bio(ssl, client, client);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    // The head may arrive in several pieces. A peer that stops before the blank line gets no
    // answer and is not counted as a request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    ++requests_;
    if (auto answer = handler_(request)) {
      std::size_t sent = 0;
      while (sent < answer->size()) {
        const int n =
            SSL_write(ssl, answer->data() + sent, static_cast<int>(answer->size() - sent));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    } else {
      hold();
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace kvn::test
