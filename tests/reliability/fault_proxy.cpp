// A TLS proxy in front of the content server that spoils pack ranges the way broken networks and
// servers do. Everything but pack ranges passes through untouched.
//   kst-fault-proxy --listen PORT --upstream PORT --cert PEM --key PEM --ca PEM --fault MODE
//                   [--every N] [--first K] [--after M] [--stall SECONDS]
//                   [--rate BYTES_PER_SECOND] [--hang pointer|manifest|signature|pack]
// MODE: none, reset (the connection ends right after the response head), 503, truncate (half
// the body, then the connection ends), stall (half the body, then silence), endless (the body,
// then data without end), whole (200 with the whole pack instead of 206), slow (every response
// at the given rate), drip (the body at 64 bytes a second: never a stall, yet far below any
// useful rate), hang (the request of the kind --hang names is taken and never answered, with a
// line "hang" on stdout once it is held). Every N-th pack request is spoiled (N = 1: all), and
// only the first K of those (K = 0: no bound); the first M pack requests always pass. One line
// per pack request goes to stdout: path, range, what was done and the bytes of the upstream
// body.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
  int listen = 0;
  int upstream = 0;
  std::string cert, key, ca, fault = "none";
  long every = 1;
  long first = 0;
  long after = 0;
  int stall_seconds = 90;
  long rate = 51200;
  std::string hang;
};

// What the dripping body sends each second.
constexpr std::size_t kDripBytes = 64;

// The kind of request a path names: pointer, manifest, signature or pack.
std::string kind_of(const std::string& path) {
  if (path.starts_with("/update/packs/")) return "pack";
  if (path.ends_with(".json.zst")) return "manifest";
  if (path.ends_with(".json.sig")) return "signature";
  if (path.ends_with(".json")) return "pointer";
  return "other";
}

Options options;
std::atomic<long> pack_requests{0};
std::atomic<long> spoiled{0};
std::mutex log_mutex;

void log_line(const std::string& path, const std::string& range, const std::string& what) {
  std::lock_guard lock(log_mutex);
  std::printf("%s \"%s\" %s\n", path.c_str(), range.c_str(), what.c_str());
  std::fflush(stdout);
}

httplib::SSLClient& upstream() {
  thread_local std::unique_ptr<httplib::SSLClient> client;
  if (!client) {
    client = std::make_unique<httplib::SSLClient>("localhost", options.upstream);
    client->set_ca_cert_path(options.ca.c_str());
    client->enable_server_certificate_verification(true);
    client->set_keep_alive(true);
    client->set_read_timeout(std::chrono::seconds(30));
  }
  return *client;
}

// Whether this pack request is one to spoil.
bool spoil_this() {
  const long n = ++pack_requests;
  if (options.fault == "none" || options.fault == "hang" || n <= options.after ||
      n % options.every != 0)
    return false;
  const long k = ++spoiled;
  return options.first == 0 || k <= options.first;
}

void forward(const httplib::Request& req, httplib::Response& res, bool whole) {
  httplib::Headers headers;
  if (!whole && req.has_header("Range")) headers.emplace("Range", req.get_header_value("Range"));
  auto got = upstream().Get(req.path.c_str(), headers);
  if (!got) {
    res.status = 502;
    return;
  }
  res.status = got->status;
  if (got->has_header("Content-Range"))
    res.set_header("Content-Range", got->get_header_value("Content-Range"));
  res.body = std::move(got->body);
}

void handle(const httplib::Request& req, httplib::Response& res) {
  if (options.fault == "hang" && kind_of(req.path) == options.hang) {
    log_line(req.path, req.get_header_value("Range"), "hang 0");
    // Held until the test ends the proxy.
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  if (!req.path.starts_with("/update/packs/")) {
    forward(req, res, false);
    return;
  }
  const bool spoil = spoil_this();
  const std::string& fault = options.fault;
  if (spoil && fault == "503") {
    res.status = 503;
    log_line(req.path, req.get_header_value("Range"), "503 0");
    return;
  }
  forward(req, res, spoil && fault == "whole");
  log_line(req.path, req.get_header_value("Range"),
           (spoil ? fault : std::string("passed")) + " " + std::to_string(res.body.size()));
  if (!spoil || res.status >= 300 || fault == "whole") return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  if (fault == "endless") {
    res.set_chunked_content_provider("application/octet-stream",
                                     [body](size_t, httplib::DataSink& sink) {
                                       if (!sink.write(body->data(), body->size())) return false;
                                       static const std::string filler(65536, 'x');
                                       while (sink.is_writable()) {
                                         if (!sink.write(filler.data(), filler.size()))
                                           return false;
                                       }
                                       return false;
                                     });
    return;
  }
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [body, fault = fault](size_t offset, size_t length, httplib::DataSink& sink) {
        if (fault == "reset") return false;
        if (fault == "truncate" || fault == "stall") {
          const size_t half = body->size() / 2;
          if (offset < half) return sink.write(body->data() + offset, half - offset);
          if (fault == "stall")
            std::this_thread::sleep_for(std::chrono::seconds(options.stall_seconds));
          return false;
        }
        if (fault == "drip") {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return sink.write(body->data() + offset, std::min(length, kDripBytes));
        }
        if (fault == "slow") {
          const size_t step = static_cast<size_t>(options.rate / 10);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return sink.write(body->data() + offset, std::min(length, step));
        }
        return sink.write(body->data() + offset, length);
      });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--listen")
      options.listen = std::atoi(value);
    else if (name == "--upstream")
      options.upstream = std::atoi(value);
    else if (name == "--cert")
      options.cert = value;
    else if (name == "--key")
      options.key = value;
    else if (name == "--ca")
      options.ca = value;
    else if (name == "--fault")
      options.fault = value;
    else if (name == "--every")
      options.every = std::max(1L, std::atol(value));
    else if (name == "--first")
      options.first = std::atol(value);
    else if (name == "--after")
      options.after = std::atol(value);
    else if (name == "--stall")
      options.stall_seconds = std::atoi(value);
    else if (name == "--hang")
      options.hang = value;
    else if (name == "--rate")
      options.rate = std::max(10L, std::atol(value));
    else {
      std::fprintf(stderr, "kst-fault-proxy: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (options.listen == 0 || options.upstream == 0) {
    std::fprintf(stderr, "kst-fault-proxy: --listen and --upstream are required\n");
    return 2;
  }
  httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "kst-fault-proxy: cannot load the certificate\n");
    return 1;
  }
  // Stalled and slow responses hold their threads; the installer opens up to eight at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_max_count(100000);
  // The port is the one the installer was built for, which nginx and earlier proxies left with
  // many connections in TIME-WAIT: without SO_REUSEADDR (the library sets only SO_REUSEPORT on
  // Linux) the bind fails until they expire.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get(".*", handle);
  if (!server.listen("127.0.0.1", options.listen)) {
    std::fprintf(stderr, "kst-fault-proxy: cannot listen on port %d\n", options.listen);
    return 1;
  }
  return 0;
}
