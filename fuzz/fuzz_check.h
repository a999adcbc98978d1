// What every fuzz target needs besides the library: a check that stops the run with a message, so
// that libFuzzer keeps the input as a crash artifact when a promise of the library is broken.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KST_FUZZ_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
