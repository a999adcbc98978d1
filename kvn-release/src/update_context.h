// The per-package record through which a host program (the installer, the game's launcher)
// hands the release library everything host-specific: identity, limits, download settings,
// hooks for the clock, state sealing, free space and programs in use, the release source, the
// progress callback and the cancel flag. The library borrows it; it owns nothing here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bytes.h"
#include "error.h"
#include "net/release_source.h"
#include "platform/fs.h"
#include "trust.h"

namespace kvn {

// Seconds since 1970-01-01T00:00:00Z by the system clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now() = 0;
};

// Protects state files for the current user. Failures are Invalid errors.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<Bytes> protect(ByteView plain) = 0;
  virtual Result<Bytes> unprotect(ByteView sealed) = 0;
};

class FreeSpaceQuery {
 public:
  virtual ~FreeSpaceQuery() = default;
  // Bytes available to the caller on the volume holding `path`; nothing when unknown.
  virtual std::optional<std::uint64_t> free_space(const std::string& path) = 0;
};

class InUseQuery {
 public:
  virtual ~InUseQuery() = default;
  // True when a running program's executable lies inside `folder`, at any depth.
  virtual bool folder_in_use(const std::string& folder) = 0;
};

// What the library tells the host while it works on a package, in the order it happens. The
// check and the update each announce themselves once the journal is recovered; the update then
// gives its totals, and the build, placement and switch steps report as they go.
struct CheckStarted {};
struct UpdateStarted {};
struct PlanTotals {
  std::uint64_t download_bytes = 0;  // what the build will fetch
  std::uint64_t assemble_bytes = 0;  // the files it will assemble
};
struct Downloaded {
  std::uint64_t bytes = 0;  // so far in this build
  std::uint64_t total = 0;  // grows when a batch fetches a chunk again
};
struct Verified {
  std::uint64_t files = 0;  // assembled, verified and published
  std::uint64_t total = 0;
};
struct Placed {
  std::uint64_t entries = 0;  // laid out in the new version folder
  std::uint64_t total = 0;
};
struct Switching {};
struct CurrentItem {
  std::shared_ptr<const std::string> text;  // shared so that every report can keep it cheaply
};
using ProgressEvent = std::variant<CheckStarted, UpdateStarted, PlanTotals, Downloaded, Verified,
                                   Placed, Switching, CurrentItem>;
using ProgressCallback = std::function<void(const ProgressEvent&)>;

using CancelFlag = std::atomic<bool>;

enum class PlacementMode : std::uint8_t { LinkOrCopy = 0, LinkOnly = 1, Copy = 2 };

struct UpdateContext {
  std::string root;
  std::string product;
  std::string platform;
  std::string channel;
  std::uint32_t updater_version = 0;
  std::chrono::milliseconds pointer_duration{20000};
  std::chrono::milliseconds lock_wait{3000};
  std::uint64_t download_threads = 8;
  std::uint64_t batch_budget = 256ull * 1024 * 1024;
  std::uint32_t attempts = 3;
  PlacementMode placement = PlacementMode::LinkOrCopy;
  const TrustRoots* trust_roots = nullptr;
  Clock* clock = nullptr;
  Sealer* sealer = nullptr;
  FreeSpaceQuery* free_space = nullptr;
  InUseQuery* in_use = nullptr;
  // An installed release past its notAfter is refused as Expired instead of only being marked
  // expired: for a host that must not start it. The installer leaves it clear.
  bool refuse_expired = false;
  ReleaseSource* source = nullptr;
  ProgressCallback progress;
  const CancelFlag* cancel = nullptr;
  // The file system the engine works through; the system's own unless a test injects faults.
  FileSystem* fs = &FileSystem::native();

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
  void report(ProgressEvent event) const {
    if (progress) progress(event);
  }
  ManifestExpectation expectation() const { return {product, platform, channel, updater_version}; }
};

}  // namespace kvn
