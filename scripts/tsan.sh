# ThreadSanitizer tier of `./kst test`: only the programs whose tests run threads (the download
# workers of the build, the pointer thread of the package check, the HTTP agent, the progress
# aggregator that the workers report to), built in
# build-tsan/ without benchmarks. Their tests need no nginx fixture, so they run directly.

KST_TSAN_PROGRAMS=(install_assembly_test install_update_test release_download_test
  installer_driver_test)

kst_test_tsan() {
  log "build with ThreadSanitizer in build-tsan/"
  configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_SANITIZE=thread -DKST_BENCH=OFF
  cmake --build build-tsan -j "$KST_JOBS" --target "${KST_TSAN_PROGRAMS[@]}"
  log "concurrent tests under ThreadSanitizer"
  # The programs side by side, each with its output kept apart and shown after it ends.
  local name status=0
  rm -f build-tsan/failed-programs
  for name in "${KST_TSAN_PROGRAMS[@]}"; do
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      "bin/$name" --gtest_brief=1 >"$name.log" 2>&1 || echo "$name" >>failed-programs) &
  done
  wait
  for name in "${KST_TSAN_PROGRAMS[@]}"; do cat "build-tsan/$name.log"; done
  if [ -s build-tsan/failed-programs ]; then
    echo "tsan: failed: $(tr '\n' ' ' <build-tsan/failed-programs)" >&2
    status=1
  fi
  return "$status"
}
