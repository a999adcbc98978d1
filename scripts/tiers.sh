# The tiers of `./kst test`: each a function whose output goes to test-logs/NAME.log, run side by
# side where there are cores. Sourced by ./kst.
#   kst_tiers_begin         a new run: test-logs/ emptied
#   kst_tier NAME FUNCTION  starts FUNCTION as tier NAME once a place is free beside the tiers
#                           running; after a failed tier, no further tier starts
#   kst_tiers_wait          waits for every tier started; fails when one failed
#   kst_tiers_report        prints each failed tier's log whole, every tier's wall time and the
#                           tests counted; fails when a tier failed or did not run

KST_TEST_LOGS="$KST_ROOT/test-logs"
# Cores a tier keeps busy: its build compiles at full parallelism and its tests run as many at
# once as CTest may. A machine of fewer than twice as many cores runs the tiers one after another
# (two tiers side by side on two cores only take turns and make each other's tests wait), one of
# 15 cores three at a time.
KST_TIER_CORES=4
KST_TIERS_AT_ONCE="${KST_TIERS_AT_ONCE:-$((KST_JOBS / KST_TIER_CORES > 1 ? KST_JOBS / KST_TIER_CORES : 1))}"
KST_TIER_NAMES=()

kst_tiers_begin() {
  rm -rf "$KST_TEST_LOGS"
  mkdir -p "$KST_TEST_LOGS"
  KST_TIER_NAMES=()
  log "test tiers: $KST_TIERS_AT_ONCE at a time on $KST_JOBS cores; logs in test-logs/"
}

# Whether a tier that has ended failed.
kst_tier_failed() {
  local status
  for status in "$KST_TEST_LOGS"/*.status; do
    [ -f "$status" ] || continue
    [ "$(cut -d' ' -f1 "$status")" = 0 ] || return 0
  done
  return 1
}

kst_tier() {
  local name="$1" fn="$2"
  while [ "$(jobs -rp | wc -l)" -ge "$KST_TIERS_AT_ONCE" ]; do wait -n || true; done
  KST_TIER_NAMES+=("$name")
  if kst_tier_failed; then
    log "tier $name not started: a tier before it failed"
    return 0
  fi
  log "tier $name started"
  (
    set +e
    start=$SECONDS
    # In a subshell of its own the function keeps `set -e`: called from a list with || it would
    # lose it, and go on after a failed step.
    (set -e; "$fn") >"$KST_TEST_LOGS/$name.log" 2>&1
    status=$?
    echo "$status $((SECONDS - start))" >"$KST_TEST_LOGS/$name.status"
    if [ "$status" -eq 0 ]; then
      log "tier $name passed in $((SECONDS - start)) s"
    else
      log "tier $name FAILED (exit $status) after $((SECONDS - start)) s"
    fi
    exit "$status"
  ) &
}

kst_tiers_wait() {
  wait
  ! kst_tier_failed
}

kst_tiers_report() {
  local name status seconds passed=0 failed=0 line ok=1 summary=""
  for name in "${KST_TIER_NAMES[@]}"; do
    if [ ! -f "$KST_TEST_LOGS/$name.status" ]; then
      ok=0
      summary+="$(printf '  %-8s not run' "$name")"$'\n'
      continue
    fi
    read -r status seconds <"$KST_TEST_LOGS/$name.status"
    if [ "$status" -ne 0 ]; then
      ok=0
      log "log of the failed tier $name (test-logs/$name.log)"
      cat "$KST_TEST_LOGS/$name.log" >&2
    fi
    summary+="$(printf '  %-8s %5d s  %s' "$name" "$seconds" \
      "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (exit $status)")")"$'\n'
    # CTest's closing line, and GoogleTest's for the programs run directly.
    while read -r line; do
      if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
      elif [[ $line =~ ^\[\ \ PASSED\ \ \]\ ([0-9]+)\ tests? ]]; then
        passed=$((passed + BASH_REMATCH[1]))
      elif [[ $line =~ ^\[\ \ FAILED\ \ \]\ ([0-9]+)\ tests?, ]]; then
        failed=$((failed + BASH_REMATCH[1]))
      elif [[ $line =~ ^[a-z0-9]+:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
        # The real-kernel tier's points per file system (scripts/vm.sh).
        passed=$((passed + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
      fi
    done < <(grep -E 'tests passed, [0-9]+ tests? failed out of|^\[  (PASSED|FAILED)  \] [0-9]+ tests?|^[a-z0-9]+: [0-9]+ passed, [0-9]+ failed' \
      "$KST_TEST_LOGS/$name.log" || true)
  done
  log "tier wall times"
  printf '%s' "$summary" >&2
  echo "tests: $passed passed, $failed failed"
  if [ "$ok" -eq 1 ]; then
    log "all tests passed"
    return 0
  fi
  log "a tier failed"
  return 1
}
