#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "crypto_init.h"
#include "net/net_codes.h"

namespace kvn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr long kBufferSize = 128 * 1024;
constexpr std::size_t kMaxIdle = 10;
constexpr std::size_t kMaxIdlePerHost = 3;
constexpr auto kIdleAge = std::chrono::seconds(15);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_crypto_ready();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
  });
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The proxy comes from the first variable that is set, in this order; libcurl's own environment
// rules are switched off by always setting both options explicitly.
struct ProxyConfig {
  std::string proxy;
  std::string no_proxy;

  static ProxyConfig from_environment() {
    ProxyConfig c;
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      if (auto v = env(name)) {
        c.proxy = *v;
        break;
      }
    }
    if (auto v = env("NO_PROXY")) {
      c.no_proxy = *v;
    } else if (auto w = env("no_proxy")) {
      c.no_proxy = *w;
    }
    return c;
  }
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains_chunked(std::string_view value) {
  for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
    if (iequals(value.substr(i, 7), "chunked")) return true;
  }
  return false;
}

long ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
}

// State of one exchange, reached from libcurl's callbacks.
struct Transfer {
  const std::function<BodyPlan(const ResponseHead&)>* plan_fn = nullptr;
  std::optional<std::chrono::milliseconds> response_limit;
  const std::atomic<bool>* cancel = nullptr;
  // Set on the second try of a response whose content-length the length rule refused:
  // libcurl then reads the body to the connection's end, as for a response without a length.
  bool length_ignored = false;
  Clock::time_point start = Clock::now();
  ResponseHead head;
  std::size_t head_bytes = 0;
  bool head_done = false;
  bool head_too_large = false;
  bool chunked = false;
  bool length_refused = false;        // the final head has a content-length the rule refuses
  bool retry_without_length = false;  // cut at the head: read it again without the length
  BodyPlan plan;
  std::optional<LimitedBody> body;
  std::uint64_t received = 0;
  bool skipped_body = false;  // the plan declined the body and the transfer was cut short
  bool overflow = false;
  bool stopped = false;    // the plan's sink asked to stop
  bool cancelled = false;  // the cancel flag was raised
  // Body bytes taken at moments at least a second apart, the oldest at most one sample older
  // than the rate window: the rate over the last window is measured against the oldest.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    t->head_bytes += line.size();
    if (t->head_bytes > kMaxHeadBytes) {
      t->head_too_large = true;
      return 0;
    }
    // Lines after the final head are trailers of a chunked body, ending with an empty line of
    // their own: they neither start a head nor plan the body again.
    if (t->head_done) return line.size();
    if (line.starts_with("HTTP/")) {  // a status line starts a new head (after 1xx answers)
      t->head = {};
      t->chunked = false;
      t->length_refused = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        long status = 0;
        for (char c : line.substr(sp + 1, 3)) status = status * 10 + (c - '0');
        t->head.status = status;
      }
      return line.size();
    }
    if (trim_blanks(line).empty()) {
      if (t->head.status >= 200) return t->end_of_head() ? line.size() : 0;
      return line.size();
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string value(trim_blanks(line.substr(colon + 1)));
      if (iequals(name, "content-length")) {
        t->length_refused = !parse_content_length(value).has_value();
        t->head.content_length = value;
      }
      if (iequals(name, "content-range")) t->head.content_range = value;
      if (iequals(name, "transfer-encoding")) t->chunked = contains_chunked(value);
    }
    return line.size();
  }

  // The final head is complete: plan the body. False cuts the exchange.
  bool end_of_head() {
    head_done = true;
    plan = (*plan_fn)(head);
    // libcurl frames the body by any number it can read out of a content-length ("12a" as 12)
    // and refuses some the rule merely ignores ("-1"). A body that is wanted is then read again,
    // with libcurl told to ignore the length, so that the body ends where the connection does.
    if (plan.read && length_refused && !chunked && !length_ignored) {
      retry_without_length = true;
      return false;
    }
    if (plan.read && !plan.sink) body.emplace(plan.limit, plan.hint);
    samples.emplace_back(Clock::now(), 0);
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    ByteView piece(reinterpret_cast<std::uint8_t*>(data), size * n);
    if (t->plan.read && t->plan.sink) return t->to_sink(piece);
    if (!t->body) {
      t->skipped_body = true;
      return 0;
    }
    if (!t->body->append(piece)) {
      t->overflow = true;
      return 0;
    }
    t->received += piece.size();
    return piece.size();
  }

  // The bytes within the limit go to the sink; one byte more ends the transfer as too long.
  std::size_t to_sink(ByteView piece) {
    const std::uint64_t room = plan.limit - received;
    const bool over = piece.size() > room;
    if (over) piece = piece.first(static_cast<std::size_t>(room));
    received += piece.size();
    if (!piece.empty() && !plan.sink(piece)) {
      stopped = true;
      return 0;
    }
    if (over) {
      overflow = true;
      return 0;
    }
    return piece.size();
  }

  // Whether the body fell below the rate floor over the last window.
  bool below_rate_floor(Clock::time_point now) {
    if (samples.empty()) return false;
    if (now - samples.back().first >= std::chrono::seconds(1)) samples.emplace_back(now, received);
    while (samples.size() > 1 && now - samples[1].first >= kRateWindow) samples.pop_front();
    const auto& [since, bytes] = samples.front();
    if (now - since < kRateWindow) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    return received - bytes < kRateFloor * static_cast<std::uint64_t>(seconds);
  }

  // libcurl calls this at least once a second in every phase, connecting included.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed)) {
      t->cancelled = true;
      return 1;
    }
    const auto now = Clock::now();
    if (!t->head_done && t->response_limit && now - t->start > *t->response_limit) {
      return 1;  // no complete response head in time
    }
    // Below the floor: a body read failure, which the caller may retry.
    if (t->head_done && t->below_rate_floor(now)) return 1;
    return 0;
  }
};

struct IdleHandle {
  CURL* handle;
  std::string host;
  Clock::time_point since;
};

std::string host_of(std::string_view url) {
  std::size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

struct AgentCore {
  AgentSettings settings;
  ProxyConfig proxy;
  std::mutex mu;
  std::vector<IdleHandle> idle;

  ~AgentCore() {
    for (IdleHandle& h : idle) curl_easy_cleanup(h.handle);
  }

  // One request and its response on a pooled connection, or on a connection of its own that
  // is closed afterwards when `ignore_length` reads the body without its content-length.
  Result<Exchange> exchange(std::string_view url, std::string_view range,
                            const std::function<BodyPlan(const ResponseHead&)>& plan,
                            bool ignore_length, bool& read_again);

  CURL* acquire(const std::string& host) {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since > kIdleAge) {
          expired.push_back(it->handle);
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->host == host) {
          found = it->handle;
          idle.erase(it);
          break;
        }
      }
    }
    for (CURL* h : expired) curl_easy_cleanup(h);
    if (found != nullptr) return found;
    CURL* h = curl_easy_init();
    if (h == nullptr) throw std::bad_alloc();
    return h;
  }

  void release(CURL* handle, const std::string& host) {
    {
      std::lock_guard lock(mu);
      std::size_t same = std::count_if(idle.begin(), idle.end(),
                                       [&](const IdleHandle& h) { return h.host == host; });
      if (idle.size() < kMaxIdle && same < kMaxIdlePerHost) {
        idle.push_back({handle, host, Clock::now()});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }
};

HttpAgent build_agent(const AgentSettings& settings) {
  global_init();
  HttpAgent agent;
  agent.core_ = std::make_shared<AgentCore>();
  agent.core_->settings = settings;
  agent.core_->proxy = ProxyConfig::from_environment();
  return agent;
}

Result<Exchange> HttpAgent::get(std::string_view url, std::string_view range,
                                const std::function<BodyPlan(const ResponseHead&)>& plan) const {
  const AgentSettings& s = core_->settings;
  if (s.https_only && !url.starts_with("https://")) {
    return fail(classify_transport_error(TransportFailure::NotHttps));
  }
  if (s.cancel != nullptr && s.cancel->load(std::memory_order_relaxed)) {
    return fail(ReleaseError::cancelled());
  }
  bool read_again = false;
  auto ex = core_->exchange(url, range, plan, /*ignore_length=*/false, read_again);
  if (read_again) {
    // A second request on a new connection; it stands only if its head again has a
    // content-length the rule refuses, else it fails as a transport failure.
    ex = core_->exchange(url, range, plan, /*ignore_length=*/true, read_again);
  }
  return ex;
}

Result<Exchange> AgentCore::exchange(std::string_view url, std::string_view range,
                                     const std::function<BodyPlan(const ResponseHead&)>& plan,
                                     bool ignore_length, bool& read_again) {
  const AgentSettings& s = settings;
  read_again = false;
  const std::string host = host_of(url);
  const std::string url_text(url);
  std::string range_value;
  if (!range.empty()) {
    range_value = std::string(range);
    if (range_value.starts_with("bytes=")) range_value.erase(0, 6);
  }
  Transfer t;
  t.plan_fn = &plan;
  t.response_limit = s.response_limit;
  t.cancel = s.cancel;
  t.length_ignored = ignore_length;

  CURL* h = ignore_length ? curl_easy_init() : acquire(host);
  if (h == nullptr) throw std::bad_alloc();
  curl_easy_reset(h);  // keeps the live connection, forgets the previous request's options
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, s.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleAge.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_blob roots{};
  if (s.root_store) {
    roots.data = const_cast<char*>(s.root_store->pem.data());
    roots.len = s.root_store->pem.size();
    roots.flags = CURL_BLOB_NOCOPY;
  }
  // Only the compiled-in roots, for the server and for an https proxy alike: no CA file, no CA
  // folder, no operating-system store.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (ignore_length) {
    curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!range_value.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range_value.c_str());
  if (s.overall_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(*s.overall_limit));
  if (s.connect_limit) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(*s.connect_limit));
  if (s.body_limit) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max<long>(1, static_cast<long>((s.body_limit->count() + 999) / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // Callbacks point into this frame: clear them before the handle goes back to the pool.
  curl_easy_reset(h);
  if (rc == CURLE_OK && !ignore_length) {
    release(h, host);
  } else {
    curl_easy_cleanup(h);
  }

  if (t.cancelled) return fail(ReleaseError::cancelled());
  if (t.overflow) return fail(ReleaseError::invalid(diag::kBodyTooLong));
  if (ignore_length && !(t.head_done && t.length_refused)) {
    return fail(classify_transport_error(TransportFailure::Other));
  }
  // The first try of a response whose length the rule refuses: cut at its head, or refused by
  // libcurl (a negative length) before the head reached us.
  if (!ignore_length &&
      (t.retry_without_length || (rc == CURLE_WEIRD_SERVER_REPLY && !t.head_done))) {
    read_again = true;
    return fail(classify_transport_error(TransportFailure::Other));
  }
  if (rc == CURLE_OK || (t.skipped_body && t.head_done) || t.stopped) {
    Exchange ex{std::move(t.head), {}, t.received, t.stopped};
    if (t.body) ex.body = t.body->take();
    return ex;
  }
  if (t.head_done && t.plan.read) return fail(ReleaseError::network(diag::kBodyCut));
  return fail(classify_transport_error(TransportFailure::Other));
}

std::optional<std::uint64_t> parse_plain_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_blanks(value);
  for (char c : value) {
    if (!(c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
  }
  return parse_plain_decimal(value);
}

LimitedBody::LimitedBody(std::uint64_t limit, std::uint64_t hint) : limit_(limit) {
  data_.reserve(static_cast<std::size_t>(std::min(limit, hint)));
}

bool LimitedBody::append(ByteView data) {
  std::uint64_t room = limit_ - data_.size();
  if (data.size() > room) {
    data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    data_.push_back(data[room]);  // limit + 1 bytes: proof enough that the body is too long
    over_ = true;
    return false;
  }
  data_.insert(data_.end(), data.begin(), data.end());
  return true;
}

ReleaseError classify_transport_error(TransportFailure failure) {
  if (failure == TransportFailure::NotHttps) {
    return ReleaseError::insecure(diag::kTransportNotHttps);
  }
  return ReleaseError::network(diag::kServerUnreachable);
}

Result<Bytes> fetch_body(const HttpAgent& agent, const ReleaseUrl& url, std::uint64_t limit) {
  auto plan = [limit](const ResponseHead& head) {
    if (head.status != 200) return BodyPlan{};
    std::uint64_t hint = 0;
    if (head.content_length) hint = parse_content_length(*head.content_length).value_or(0);
    return BodyPlan{true, limit, hint};
  };
  auto ex = agent.get(url.text(), {}, plan);
  if (!ex) return fail(std::move(ex.error()));
  long status = ex->head.status;
  if (status == 200) return std::move(ex->body);
  if (status >= 300 && status <= 399) return fail(ReleaseError::insecure(diag::kRedirected));
  if (status == 404 || status == 410) return fail(ReleaseError::not_found(diag::kStatusRefused));
  return fail(ReleaseError::network(diag::kStatusRefused));
}

}  // namespace kvn
