// Flushing many files at once, for both systems' sync_files.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace kvn {

// Files flushed at once: a flush mostly waits for the disk, which takes several at a time, and
// a journaling file system commits once for the flushes that wait together.
inline constexpr std::size_t kFlushWorkers = 8;

// From this many files or folders, all on one file system, on, sync_files and
// sync_directories flush the whole file system once where the system can (syncfs) instead of
// each in turn: below it, the other dirty files a whole flush also writes (the download's chunk
// files above all) cost more than the flushes of the disk's cache it saves. A batch holds this
// many files only when they are small, and small files' chunks are held in memory.
inline constexpr std::size_t kWholeVolumeFlushMin = 256;

// Calls flush(i) for every i in [0, count) from up to kFlushWorkers threads (the caller's among
// them). The first failure stops the workers from taking more and is what comes back.
template <class Flush>
FsStatus flush_in_parallel(std::size_t count, Flush flush) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<OsError> first;
  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) {
      if (FsStatus flushed = flush(i); !flushed) {
        std::lock_guard lock(mu);
        if (!first) first = flushed.error();
        next = count;
      }
    }
  };
  {
    // Joined however this block is left (the standard library of the fuzzing build has no
    // jthread).
    std::vector<std::thread> workers;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& t : threads) t.join();
      }
    } join_all{workers};
    for (std::size_t i = 1; i < std::min(kFlushWorkers, count); ++i) workers.emplace_back(worker);
    worker();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace kvn
