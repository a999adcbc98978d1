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

// A progress event: a tag and two payload words, or a shared text for tag 7.
//   0 check started, 1 update started, 2 plan totals (download bytes, assemble bytes),
//   3 downloaded (bytes so far, total), 4 verified (files, total), 5 placed (entries, total),
//   6 switching, 7 current item (text).
struct ProgressEvent {
  std::uint64_t tag = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::shared_ptr<const std::string> item;
};
using ProgressCallback = std::function<void(const ProgressEvent&)>;

using CancelFlag = std::atomic<bool>;

enum class PlacementMode : std::uint8_t { LinkOrCopy = 0, LinkOnly = 1, Copy = 2 };

struct UpdateContext {
  std::string root;
  bool root_option = false;
  std::string product;
  std::string platform;
  std::string channel;
  std::uint32_t updater_version = 0;
  std::chrono::milliseconds pointer_duration{20000};
  std::chrono::milliseconds second_duration{20000};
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
  bool validity_flag = false;
  bool whole_pack = false;
  ReleaseSource* source = nullptr;
  ProgressCallback progress;
  const CancelFlag* cancel = nullptr;
  // The file system the engine works through; the system's own unless a test injects faults.
  FileSystem* fs = &FileSystem::native();

  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
  void report(ProgressEvent event) const {
    if (progress) progress(event);
  }
  ManifestExpectation expectation() const {
    return {product, platform, channel, updater_version};
  }
};

}  // namespace kvn
