// Replaces glibc's malloc family with versions that forward to glibc's own entry points
// (__libc_malloc and friends, exported for exactly this) and, while counting, keep a running
// total of usable bytes held and its peak.
#include "heap_counter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

// Call this once the block exists: the size comes from the block itself, so rounding by the
// allocator is counted. A failed exchange reloads top, so the loop ends as soon as this thread
// stores its total or another has stored one at least as high.
void added(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

// Must run before the block is released, because its size is read from the block. Freeing a block
// that was allocated before counting began can take held below zero, hence the signed type.
void removed(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace kst::bench::heap_detail {

void start() {
  // The totals are cleared before the flag is set; the other order would wipe out blocks counted
  // in between.
  held.store(0, std::memory_order_relaxed);
  peak.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_seq_cst);
}

std::size_t stop() {
  counting.store(false, std::memory_order_seq_cst);
  return static_cast<std::size_t>(std::max<std::int64_t>(peak.load(), 0));
}

}  // namespace kst::bench::heap_detail

extern "C" {

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  added(p);
  return p;
}

void free(void* p) noexcept {
  removed(p);
  __libc_free(p);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  added(p);
  return p;
}

void* realloc(void* old, std::size_t size) noexcept {
  const bool count = counting.load(std::memory_order_relaxed);
  // Read before the call, since afterwards the old block may be gone.
  const std::int64_t before =
      old != nullptr && count ? static_cast<std::int64_t>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, size);
  // With size 0, glibc frees the old block and returns null, so that case goes on to subtract it.
  if (p == nullptr && size != 0) return p;  // failed: the old block is still held
  if (!count) return p;
  if (p == old) {
    // Subtracting first keeps the peak honest: growing 100 bytes to 150 in place never shows as
    // 250.
    held.fetch_sub(before, std::memory_order_relaxed);
    added(p);
  } else {
    // A moved block: for a moment the old and the new one were both held.
    added(p);
    held.fetch_sub(before, std::memory_order_relaxed);
  }
  return p;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* p = __libc_memalign(alignment, size);
  added(p);
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  // The memalign above already counts the block, so counting here would double it.
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // A power of two shares no bit with its predecessor; 24 & 23 is 16, so 24 is refused.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  void* p = __libc_valloc(size);
  added(p);
  return p;
}

void* pvalloc(std::size_t size) noexcept {
  void* p = __libc_pvalloc(size);
  added(p);
  return p;
}

}  // extern "C"
