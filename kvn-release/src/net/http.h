// The HTTPS client every downloaded byte comes through: HTTP/1.1 GET only, no redirects, a
// compiled-in root store, environment proxies, pooled connections and four time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "net/url.h"

namespace kvn {

inline constexpr std::string_view kUserAgent = "KestruneLauncher/1";

// The floor on the average body rate over any window of kRateWindow: an exchange that receives
// less than kRateFloor bytes per second on average over the last kRateWindow fails as a body
// read failure, and the caller's retries apply. A stall limit alone lets a peer that drips a
// byte every few seconds hold a 64 MiB range for days. A 1 Mbit/s line carries about 122 KiB/s;
// shared by the engine's most download workers (32) each range still gets about 3.8 KiB/s, and
// by the installer's 8 about 15 KiB/s: the floor of 2 KiB/s leaves such a line a margin of two
// to seven times, while a dripping peer is cut one window after its head. At the floor a range
// of 64 MiB ends within about nine hours.
inline constexpr std::uint64_t kRateFloor = 2048;  // bytes per second
inline constexpr std::chrono::seconds kRateWindow{60};

// Trust anchors for server certificates, as PEM text. The program hands every client the public
// web roots compiled into it; nothing else (no system store, no CA folder) is ever consulted.
struct RootStore {
  std::string pem;
};

struct AgentSettings {
  std::shared_ptr<const RootStore> root_store;
  std::optional<std::chrono::milliseconds> overall_limit;
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> response_limit;
  // The longest time the body may go without a byte arriving. A limit on the whole body would
  // fail every large range on a slow line; a stall limit fails only a transfer that stopped.
  std::optional<std::chrono::milliseconds> body_limit;
  bool https_only = true;
  // When set and true, every exchange of the client ends with Cancelled: one not yet begun
  // sends nothing, one under way (connecting, waiting for the head, reading the body) is cut
  // within about a second.
  const std::atomic<bool>* cancel = nullptr;
};

struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_length;  // raw header values, blanks trimmed
  std::optional<std::string> content_range;
};

// Takes a body's bytes piece by piece as they arrive; false stops the transfer.
using BodySink = std::function<bool(ByteView)>;

// What to do with a response body once the head is known.
struct BodyPlan {
  bool read = false;
  std::uint64_t limit = 0;
  std::uint64_t hint = 0;
  // When set, the body goes to the sink as it arrives instead of into Exchange::body; the limit
  // still holds (at most `limit` bytes reach the sink).
  BodySink sink = {};
};

struct Exchange {
  ResponseHead head;
  Bytes body;                  // empty unless the plan read it into memory
  std::uint64_t received = 0;  // body bytes taken, by the buffer or by the sink
  bool stopped = false;        // the sink stopped the transfer
};

struct AgentCore;

// A handle to one client configuration and its connection pool. Copies share both; every
// method may be called from several threads at once.
class HttpAgent {
 public:
  // One GET. `range` is a "bytes=first-last" value or empty. `plan` decides, once the final
  // head arrived, whether the body is read. Failures: a transport failure before the head as
  // classify_transport_error says, a body read failure Network diag::kBodyCut (a body slower than
  // the rate floor among them), a body over the plan's limit Invalid diag::kBodyTooLong, a raised
  // cancel flag Cancelled.
  //
  // A content-length the length rule refuses is no length: such a response is read as one
  // without a length, to the end of the connection (or of its chunked coding).
  Result<Exchange> get(std::string_view url, std::string_view range,
                       const std::function<BodyPlan(const ResponseHead&)>& plan) const;

 private:
  friend HttpAgent build_agent(const AgentSettings& settings);
  std::shared_ptr<AgentCore> core_;
};

// Reads the proxy variables now; never fails.
HttpAgent build_agent(const AgentSettings& settings);

// GET of a whole body of at most `limit` bytes; 3xx, 404/410 and other statuses map to errors.
Result<Bytes> fetch_body(const HttpAgent& agent, const ReleaseUrl& url, std::uint64_t limit);

// Decimal digits with an optional leading "+" (no sign alone), fitting 64 bits: how numbers in
// content-length and content-range values are read.
std::optional<std::uint64_t> parse_plain_decimal(std::string_view text);

// The content-length rule: visible ASCII (blanks around it trimmed), then a plain decimal.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// A response body collected under a byte limit: memory is reserved from the hint but never
// above the limit, and more than `limit` bytes is an error even when content-length lied.
class LimitedBody {
 public:
  LimitedBody(std::uint64_t limit, std::uint64_t hint);
  // False once more than `limit` bytes arrived; nothing past limit + 1 bytes is kept.
  bool append(ByteView data);
  bool over_limit() const { return over_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
  std::uint64_t limit_;
  bool over_ = false;
};

// The client's failure without a response: the https-only refusal or any network failure.
enum class TransportFailure { NotHttps, Other };
ReleaseError classify_transport_error(TransportFailure failure);

}  // namespace kvn
