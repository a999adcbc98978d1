// Codes the stand-ins of tests and benchmarks raise. They read like diagnostic codes and are none
// of the product's, so a test sees that a failure it caused is the one passed on.
#pragma once

namespace kvn::test {

// NotFound from a stand-in source: it serves no such document
inline constexpr const char* kNotServed = "D00000000";
// a failure a test injects; no real site raises it
inline constexpr const char* kInjectedFailure = "D00000001";

}  // namespace kvn::test
