/*
 * Fetches a release over HTTPS: a channel pointer, a manifest with its signature, and byte ranges
 * of pack files whose paths come from their SHA-256 digest. open_release_source derives the update
 * root and builds the source, whose one pooled agent serves manifests and ranges, while a pointer
 * request gets an agent of its own with the caller's time limit. fetch_range and stream_range both
 * go through read_range, which alone retries; they differ in whether the bytes gather in memory or
 * go to a sink. Downloads are capped in size, and the decompressed manifest has a cap of its own.
 */
#include "net/http_source.h"

#include <zstd.h>

#include <thread>

#include "diag_codes.h"
#include "manifest/manifest_codes.h"
#include "manifest/names.h"
#include "net/net_codes.h"

namespace kvn {
namespace {

// Blanks around the number are dropped first because parse_plain_decimal refuses them; a blank
// between digits still fails.
std::optional<std::uint64_t> decimal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return parse_plain_decimal(s);
}

// How often a pause between range attempts looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{100};

// Of the 4xx answers just 408 and 429 may pass with time. The rest, such as 503 or an unexpected
// 204, are tried again; read_range has already dealt with 3xx, 404 and 410 before it asks.
bool retried_status(long status) {
  if (status == 200) return false;  // the server ignored the range: asking again will not help
  if (status >= 400 && status <= 499) return status == 408 || status == 429;
  return true;
}

}  // namespace

bool content_range_matches(std::string_view v, std::uint64_t first, std::uint64_t last) {
  for (char c : v) {
    if (!(c == '\t' || (c >= 0x21 && c <= 0x7E) || c == ' ')) return false;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() < 6 || !v.starts_with("bytes ")) return false;
  std::string_view rest = v.substr(6);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view span = rest.substr(0, slash);
  std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = decimal(span.substr(0, dash));
  auto b = decimal(span.substr(dash + 1));
  return a && b && *a == first && *b == last;
}

Result<Bytes> decompress_manifest(ByteView compressed) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(),
                                                                ZSTD_freeDStream);
  if (!ds) throw std::bad_alloc();
  Bytes out;
  // The frame header's size is a claim by the sender, so it merely guides the reservation, capped
  // at one byte over the limit; the loop below counts the real output.
  unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(
        static_cast<std::size_t>(std::min<unsigned long long>(declared, kMaxManifestText + 1)));
  }
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t chunk = ZSTD_DStreamOutSize();
  std::size_t last = 1;  // nonzero: no frame finished yet
  // Both conditions matter: input may remain after a frame ends, and a frame may still hold output
  // after the input is used up. Empty input enters the loop once and fails as truncated.
  while (in.pos < in.size || last != 0) {
    // With at most kMaxManifestText bytes held, the subtraction below cannot wrap and room is at
    // least 1.
    if (out.size() > kMaxManifestText) return fail(ReleaseError::invalid(diag::kManifestTooLarge));
    std::size_t have = out.size();
    // One byte beyond the cap is enough to tell a too-large manifest from one that fits.
    std::size_t room = std::min<std::size_t>(chunk, kMaxManifestText + 1 - have);
    out.resize(have + room);
    ZSTD_outBuffer o{out.data() + have, room, 0};
    last = ZSTD_decompressStream(ds.get(), &o, &in);
    // Cuts the buffer back to what was really written, so that the next round appends right behind
    // it.
    out.resize(have + o.pos);
    if (ZSTD_isError(last)) return fail(ReleaseError::integrity(diag::kManifestZstdBroken));
    if (out.size() > kMaxManifestText) return fail(ReleaseError::invalid(diag::kManifestTooLarge));
    if (o.pos == 0 && in.pos == in.size && last != 0) {
      return fail(ReleaseError::integrity(diag::kManifestZstdBroken));  // truncated frame
    }
  }
  return out;
}

// sleep_ captures this, so the object must stay at one address; open_release_source creates it on
// the heap.
HttpReleaseSource::HttpReleaseSource(ReleaseUrl base, ReleaseUrl update_root, std::string channel,
                                     std::shared_ptr<const RootStore> roots,
                                     const std::atomic<bool>* cancel)
    : base_(std::move(base)),
      update_root_(std::move(update_root)),
      channel_(std::move(channel)),
      roots_(std::move(roots)),
      cancel_(cancel),
      sleep_([this](std::chrono::milliseconds d) {
        // The pause is slept in slices of at most kCancelPoll, so a cancel during a long backoff
        // ends it after about 100 ms.
        const auto until = std::chrono::steady_clock::now() + d;
        while (!cancelled() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              kCancelPoll, until - std::chrono::steady_clock::now()));
        }
      }) {
  // No overall limit is set: a large range on a slow line may rightly take long. The stall limit
  // and the agent's rate floor end a transfer that hangs or drips.
  AgentSettings s;
  s.root_store = roots_;
  s.cancel = cancel_;
  s.connect_limit = std::chrono::seconds(10);
  s.response_limit = std::chrono::seconds(30);
  s.body_limit = std::chrono::seconds(60);
  s.https_only = true;
  shared_ = build_agent(s);
}

Result<std::unique_ptr<HttpReleaseSource>> open_release_source(
    const ReleaseUrl& base, std::string_view channel, std::shared_ptr<const RootStore> roots,
    const std::atomic<bool>* cancel) {
  // Joined before construction so that a bad base comes back as an error result.
  auto update_root = join(base, "update/");
  if (!update_root) return fail(std::move(update_root.error()));
  return std::unique_ptr<HttpReleaseSource>(new HttpReleaseSource(
      base, std::move(*update_root), std::string(channel), std::move(roots), cancel));
}

Result<PointerTarget> HttpReleaseSource::fetch_pointer(std::string_view package,
                                                       std::string_view channel,
                                                       std::chrono::milliseconds limit) {
  // Both names become parts of the URL path below, so they are checked before any URL is built.
  if (!is_slug(package) || !is_slug(channel)) {
    return fail(ReleaseError::invalid(diag::kPackageNameNotSlug));
  }
  if (channel != channel_) return fail(ReleaseError::mismatch(diag::kChannelNotServed));
  auto root = join(base_, "update/");
  if (!root) return fail(std::move(root.error()));
  auto url = join(*root, std::string(package) + "/" + std::string(channel) + ".json");
  if (!url) return fail(std::move(url.error()));
  // The limit differs from call to call and an agent's settings are fixed when it is built, hence
  // a new agent here, which shares no connections with shared_. As overall_limit it bounds the
  // whole exchange.
  AgentSettings s;
  s.root_store = roots_;
  s.overall_limit = s.connect_limit = s.response_limit = s.body_limit = limit;
  s.https_only = true;
  s.cancel = cancel_;
  auto body = fetch_body(build_agent(s), *url, kMaxPointerDownload);
  if (!body) return fail(std::move(body.error()));
  return parse_channel_pointer(*body, package, channel);
}

Result<ManifestDocuments> HttpReleaseSource::fetch_manifest(std::string_view package,
                                                            std::uint32_t version) {
  if (!is_slug(package)) return fail(ReleaseError::invalid(diag::kPackageNameNotSlug));
  // Version 7 of package "demo" gives manifests/demo/7.json.zst and manifests/demo/7.json.sig.
  const std::string stem =
      "manifests/" + std::string(package) + "/" + std::to_string(version) + ".json";
  auto manifest_url = join(update_root_, stem + ".zst");
  if (!manifest_url) return fail(std::move(manifest_url.error()));
  auto compressed = fetch_body(shared_, *manifest_url, kMaxManifestDownload);
  if (!compressed) return fail(std::move(compressed.error()));
  auto signature_url = join(update_root_, stem + ".sig");
  if (!signature_url) return fail(std::move(signature_url.error()));
  auto signature = fetch_body(shared_, *signature_url, kMaxSignatureDownload);
  if (!signature) return fail(std::move(signature.error()));
  // Decompression waits until both downloads have succeeded. The signature is handed back as
  // received; it is not checked here.
  auto manifest = decompress_manifest(*compressed);
  if (!manifest) return fail(std::move(manifest.error()));
  return ManifestDocuments{std::move(*manifest), std::move(*signature)};
}

Result<Bytes> HttpReleaseSource::fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                                             std::uint64_t length) {
  Bytes body;
  // A null sink makes read_range collect the bytes in body.
  auto read = read_range(pack, offset, length, nullptr, body);
  if (!read) return fail(std::move(read.error()));
  return body;
}

Result<std::uint64_t> HttpReleaseSource::stream_range(const Sha256Digest& pack,
                                                      std::uint64_t offset, std::uint64_t length,
                                                      RangeSink& sink) {
  Bytes unused;
  return read_range(pack, offset, length, &sink, unused);
}

Result<std::uint64_t> HttpReleaseSource::read_range(const Sha256Digest& pack, std::uint64_t offset,
                                                    std::uint64_t length, RangeSink* sink,
                                                    Bytes& body) {
  // Zero is tested first so that length - 1 cannot wrap. The last test keeps the final byte's
  // position within 64 bits: at offset UINT64_MAX a length of 1 passes and 2 is refused.
  if (length == 0 || length > kMaxRangeLength || offset > UINT64_MAX - (length - 1)) {
    return fail(ReleaseError::invalid(diag::kRangeLengthOutOfRange));
  }
  const std::uint64_t last = offset + length - 1;
  const std::string h = to_hex(pack);
  auto url = join(update_root_, "packs/" + h.substr(0, 2) + "/" + h + ".pack");
  if (!url) return fail(std::move(url.error()));
  const std::string url_text = url->text();
  // HTTP ranges include their last byte: offset 100 and length 50 ask for bytes=100-149.
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(last);

  // Runs inside get once the head is known, so bytes of a wrong answer never reach the sink. A
  // declined body still yields an exchange with its head, which the checks after get turn into an
  // error.
  auto plan = [&](const ResponseHead& head) {
    if (head.status != 206) return BodyPlan{};
    if (!head.content_range || !content_range_matches(*head.content_range, offset, last)) {
      return BodyPlan{};
    }
    // A body longer than the range fails as too long, which is not retried.
    BodyPlan read{true, length, length};
    if (sink != nullptr) read.sink = [sink](ByteView piece) { return sink->take(piece); };
    return read;
  };

  ReleaseError last_error = ReleaseError::network(diag::kServerUnreachable);
  for (int attempt = 1; attempt <= kRangeAttempts; ++attempt) {
    // The pause doubles: retry_base_ before the second attempt, twice that before the third, four
    // times before the fourth.
    if (attempt > 1) sleep_(retry_base_ * (1 << (attempt - 2)));
    // Checked after the pause, since a cancel cuts the pause short.
    if (cancelled()) return fail(ReleaseError::cancelled());
    // Every attempt asks for the whole range again, so the sink must drop what a failed attempt
    // already gave it.
    if (sink != nullptr) sink->restart();
    auto ex = shared_.get(url_text, range, plan);
    if (!ex) {
      const std::string& code = ex.error().message();
      // A body read failure or a network failure may pass; a refusal or an oversized body not.
      if (code == diag::kBodyCut || code == diag::kServerUnreachable) {
        last_error = std::move(ex.error());
        continue;
      }
      return fail(std::move(ex.error()));
    }
    // A sink that returned false is reported as a cancellation and not retried.
    if (ex->stopped) return fail(ReleaseError::cancelled());
    long status = ex->head.status;
    if (status >= 300 && status <= 399) return fail(ReleaseError::insecure(diag::kRedirected));
    if (status == 404 || status == 410) return fail(ReleaseError::not_found(diag::kStatusRefused));
    if (status != 206) {
      if (!retried_status(status)) return fail(ReleaseError::network(diag::kStatusRefused));
      last_error = ReleaseError::network(diag::kStatusRefused);
      continue;
    }
    // The plan declined such a body, so nothing was received; without this test it would pass for
    // a short range and be retried.
    if (!ex->head.content_range || !content_range_matches(*ex->head.content_range, offset, last)) {
      return fail(ReleaseError::network(diag::kContentRangeWrong));
    }
    // A body can end early without a transport error, for instance when the server announced a
    // shorter length. Longer bodies failed inside get, so past this point received equals length.
    if (ex->received < length) {
      last_error = ReleaseError::network(diag::kRangeShort);
      continue;
    }
    // Stays empty when a sink took the bytes.
    body = std::move(ex->body);
    return length;
  }
  // The attempts are used up: the caller gets the failure of the latest one.
  return fail(std::move(last_error));
}

}  // namespace kvn
