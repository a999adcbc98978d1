# Benchmarks: bench/, built in Release in build-bench/. Not part of `./kst test`.
#   ./kst bench   builds them, runs them and ends with the table of figures against goals

KST_BENCHMARKS=(manifest_bench chunk_bench)

cmd_bench() {
  cmd_deps
  log "build the benchmarks (Release) in build-bench/"
  # GCC 12 at -O3 reports false -Wrestrict overlaps inside libstdc++'s string code (for
  # "literal" + std::string); they stay visible as warnings instead of stopping the build.
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
  cmake --build build-bench -j "$KST_JOBS" --target benchmarks
  local name
  for name in "${KST_BENCHMARKS[@]}"; do
    log "run $name"
    "build-bench/bin/$name" | tee "build-bench/$name.txt"
  done
  log "run engine_bench (1 GiB cold build, 50000-file check and repair)"
  build-bench/bin/engine_bench build-bench/engine-bench-work | tee build-bench/engine_bench.txt
  log "run download_bench against nginx"
  bench/download-bench.sh build-bench | tee build-bench/download_bench.txt
  log "run install-bench (the setup program against casync and the floor, on nginx)"
  bench/install-bench.sh build-bench | tee build-bench/install_bench.txt
  log "figures against goals"
  local missed=0
  for name in "${KST_BENCHMARKS[@]}" engine_bench download_bench install_bench; do
    # Each program ends with its table, which starts at a line beginning with "== ".
    sed -n '/^== /,$p' "build-bench/$name.txt"
    echo
    if grep -q ' MISS$' "build-bench/$name.txt"; then missed=1; fi
  done
  if [ "$missed" -ne 0 ]; then
    echo "bench: some goals were missed (see MISS above)" >&2
  else
    echo "bench: every goal met"
  fi
}
