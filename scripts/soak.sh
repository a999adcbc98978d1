# Reliability suite: attacks, faults and crashes against the real setup program. Its fast part
# runs in `./kst test` through CTest (tests/reliability); `./kst soak` runs the slow cases, each
# of which waits out one of the program's time limits, the long kill rounds, and power cuts at
# every change of an install and an update (tests/install/power_loss_test.cpp).

cmd_soak() {
  cmd_deps
  log "build (RelWithDebInfo) in build/"
  configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  log "reliability soak: slow network faults, long kill rounds, power cuts at every change"
  (cd build && KST_SOAK=1 KST_KILL_ROUNDS="${KST_KILL_ROUNDS:-200}" \
    ctest --output-on-failure --timeout 7200 \
      -R '^(Attacks|NetworkFaults|MachineFaults|Crashes)\.|^setup_content' "$@")
  # The power cuts in one process, whose last line sums the cut points of every sweep (the
  # figure docs/reliability.md quotes).
  log "power cuts at every change"
  (cd build && KST_SOAK=1 bin/install_power_loss_test --gtest_brief=1 --gtest_filter='PowerCut/*')
}
