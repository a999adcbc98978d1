# Fuzzing: the libFuzzer targets of fuzz/, built with clang-16 against libc++ in build-fuzz/.
#   ./kst fuzz [SECONDS]   each target for SECONDS (default 60) on a copy of its seed corpus
# `./kst test` runs a short smoke pass of every target (kst_fuzz_smoke).

KST_FUZZERS=(manifest_fuzzer pointer_fuzzer trust_roots_fuzzer signature_fuzzer chunk_fuzzer
  journal_fuzzer record_fuzzer stored_manifest_fuzzer marker_fuzzer)

# Leaks count as failures; a sanitizer report ends the run so that libFuzzer keeps the input.
kst_fuzz_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

kst_fuzz_build() {
  log "build the libFuzzer targets (clang-16, libc++) in build-fuzz/"
  # No build type: assertions stay on, optimisation comes from the flags.
  CC=clang-16 CXX=clang++-16 configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE= -DKST_FUZZ=ON "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -O2 -g"
  cmake --build build-fuzz -j "$KST_JOBS" --target fuzzers
}

# kst_fuzz_target NAME SECONDS: fuzz one target on a fresh copy of its seeds (libFuzzer adds
# what it finds to the first corpus folder, and the seeds in the tree stay as they are).
kst_fuzz_target() {
  local name="$1" seconds="$2"
  local work="build-fuzz/run/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$name"/* "$work/corpus/"
  if ! kst_fuzz_env "build-fuzz/bin/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$work/log" 2>&1; then
    tail -n 60 "$work/log" >&2
    echo "fuzz: $name failed; the input is in $work/artifacts/" >&2
    return 1
  fi
  grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 | sed "s/^/  $name: /" >&2 || true
}

# kst_fuzz_seeds NAME: every seed once, as a plain regression run.
kst_fuzz_seeds() {
  local name="$1" log="build-fuzz/run/$1-seeds.log"
  mkdir -p build-fuzz/run
  if ! kst_fuzz_env "build-fuzz/bin/$name" fuzz/corpus/"$name"/* >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name fails on its seed corpus" >&2
    return 1
  fi
}

cmd_fuzz() {
  local seconds="${1:-60}"
  if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: ./kst fuzz [SECONDS]" >&2
    return 2
  fi
  cmd_deps
  kst_fuzz_build
  local failed=()
  for name in "${KST_FUZZERS[@]}"; do
    log "fuzz $name for ${seconds}s"
    kst_fuzz_seeds "$name" && kst_fuzz_target "$name" "$seconds" || failed+=("$name")
  done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    return 1
  fi
  log "fuzzing found nothing"
}

# The fuzzers side by side, as many at once as there are cores: each still has a core for its
# 5 s, and the smoke takes the time of one on a machine of nine cores or more.
kst_fuzz_smoke() {
  kst_fuzz_build
  local name failures="build-fuzz/run/smoke-failures"
  mkdir -p build-fuzz/run
  rm -f "$failures"
  for name in "${KST_FUZZERS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$KST_JOBS" ]; do wait -n || true; done
    (
      log "fuzz smoke: $name (seed corpus, then 5s)"
      kst_fuzz_seeds "$name" && kst_fuzz_target "$name" 5 || echo "$name" >>"$failures"
    ) &
  done
  wait
  if [ -s "$failures" ]; then
    echo "fuzz: failed: $(tr '\n' ' ' <"$failures")" >&2
    return 1
  fi
}
