// The content-server implementation of ReleaseSource: the only code that knows the server's
// URL layout, the size limits of every download and the range protocol of pack reads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/release_source.h"
#include "net/url.h"

namespace kvn {

inline constexpr std::uint64_t kMaxPointerDownload = 4096;
inline constexpr std::uint64_t kMaxManifestDownload = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestText = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSignatureDownload = 4096;
inline constexpr std::uint64_t kMaxRangeLength = 64ull * 1024 * 1024;
inline constexpr int kRangeAttempts = 4;

// Pauses between pack read attempts; tests replace it so that they need not wait. A raised
// cancel flag ends the pause early.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

class HttpReleaseSource final : public ReleaseSource, private PackReader {
 public:
  Result<PointerTarget> fetch_pointer(std::string_view package, std::string_view channel,
                                      std::chrono::milliseconds limit) override;
  Result<ManifestDocuments> fetch_manifest(std::string_view package,
                                           std::uint32_t version) override;
  PackReader& pack_reader() override { return *this; }
  Result<Bytes> fetch_range(const Sha256Digest& pack, std::uint64_t offset,
                            std::uint64_t length) override;
  bool streams() const override { return true; }
  Result<std::uint64_t> stream_range(const Sha256Digest& pack, std::uint64_t offset,
                                     std::uint64_t length, RangeSink& sink) override;

  const ReleaseUrl& base() const { return base_; }
  const ReleaseUrl& update_root() const { return update_root_; }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 private:
  friend Result<std::unique_ptr<HttpReleaseSource>> open_release_source(
      const ReleaseUrl& base, std::string_view channel, std::shared_ptr<const RootStore> roots,
      const std::atomic<bool>* cancel);
  HttpReleaseSource(ReleaseUrl base, ReleaseUrl update_root, std::string channel,
                    std::shared_ptr<const RootStore> roots, const std::atomic<bool>* cancel);
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }
  // The attempts of one pack read: the body goes to `sink` when there is one, else into `body`.
  Result<std::uint64_t> read_range(const Sha256Digest& pack, std::uint64_t offset,
                                   std::uint64_t length, RangeSink* sink, Bytes& body);

  ReleaseUrl base_;
  ReleaseUrl update_root_;
  std::string channel_;
  std::shared_ptr<const RootStore> roots_;
  const std::atomic<bool>* cancel_;
  HttpAgent shared_;
  std::chrono::milliseconds retry_base_{500};
  Sleeper sleep_;
};

// `cancel`, when given, is the caller's cancel flag: once raised, every request of the source
// (pointer, manifest, signature, pack ranges) and every pause between range attempts ends with
// Cancelled within about a second. It must outlive the source.
Result<std::unique_ptr<HttpReleaseSource>> open_release_source(
    const ReleaseUrl& base, std::string_view channel, std::shared_ptr<const RootStore> roots,
    const std::atomic<bool>* cancel = nullptr);

// Decompresses a downloaded manifest: broken data is Integrity diag::kManifestZstdBroken, more than
// 128 MiB of output Invalid diag::kManifestTooLarge.
Result<Bytes> decompress_manifest(ByteView compressed);

// The content-range check of a pack read: "bytes first-last/total" naming exactly the range.
bool content_range_matches(std::string_view value, std::uint64_t first, std::uint64_t last);

}  // namespace kvn
