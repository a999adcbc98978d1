// Peak heap use of a call. The program that links heap_counter.cpp replaces malloc and its
// relatives, so every allocation is seen: operator new allocates through malloc, and so do
// RapidJSON's allocators, OpenSSL and zstd. Counting is switched on only around the measured
// call; otherwise the replacement just forwards and costs no more than a call.
#pragma once

#include <cstddef>
#include <utility>

namespace kst::bench {

namespace heap_detail {
void start();
std::size_t stop();  // the highest count reached since start(), less the count at start()
}  // namespace heap_detail

// Bytes held on the heap at the busiest moment of `f()`, beyond what was held before it. Blocks
// count with their usable size, as the allocator hands them out.
template <class F>
std::size_t peak_heap_during(F&& f) {
  heap_detail::start();
  std::forward<F>(f)();
  return heap_detail::stop();
}

}  // namespace kst::bench
