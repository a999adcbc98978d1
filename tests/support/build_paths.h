// Where this build's sources, build folder and the programs the tests start are: absolute paths,
// which differ from clone to clone. They are defined in small sources that CMake generates per
// target (kst_build_paths in tests/CMakeLists.txt) instead of being compile definitions, so that
// the compile command of every other test source is the same in every clone and a fresh clone's
// compiles hit the compiler cache.
#pragma once

namespace kvn::test {

// The source tree and the build folder (every target that links kst_test_support).
const char* source_dir();
const char* binary_dir();

// The programs some tests start. Each is defined only for the targets whose kst_build_paths
// call names it; anywhere else a use of it fails to link.
const char* setup_e2e_program();      // the setup program built for the end-to-end server
const char* setup_program();          // the setup program as shipped (kst_setup)
const char* release_tool_program();   // kst-release
const char* update_driver_program();  // the driver the crash harness kills (update_driver)
const char* fault_proxy_program();    // the fault-injecting TLS proxy (kst-fault-proxy)
const char* log_replay_program();     // the real-kernel tier's log replay (kst-log-replay)

}  // namespace kvn::test
