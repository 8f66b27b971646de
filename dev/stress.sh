#!/usr/bin/env bash
# Runs the tests that depend on threads, clocks, sockets and child processes many
# times side by side, under a CPU load of its own, natively and under qemu's
# user-mode emulator, and prints how many runs each test had and how many failed.
# It is not part of CI: run it before landing a change that touches concurrency.
# It uses the builds that dev/build.sh and dev/build-arm64.sh make.
#
#   dev/stress.sh [native|arm64|both] [rounds]
#
# Each suite of the table below is started `rounds` times (default 100) as a
# process of its own that runs the suite's tests `repeat` times in a row; a test's
# runs are rounds * repeat. Repeats per process stay few: qemu's memory grows with
# every thread an emulated process has started and ended (about 320 KB each), so
# long-lived emulated processes would measure qemu rather than the tests; the
# runtime suite starts thousands of threads per run.
#
# Environment:
#   JOBS     processes side by side (default: the number of CPUs)
#   LOAD     busy loops started for the run and stopped after it (default: CPUs / 2)
#   SUITES   lines of "binary gtest-filter repeat" replacing the table below; the
#            binary is relative to the build's tests/ folder
#   KEEP     a folder to keep the output of failed processes in (default: a
#            temporary folder, printed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
where=${1:-both}
rounds=${2:-100}
jobs=${JOBS:-$(nproc)}
load=${LOAD:-$(($(nproc) / 2))}
default_suites="
controller/lambda/test_controller_lambda SchedulerTest.*:EventLoopTest.Every*:RunnerTest.* 5
controller/apiclient/test_controller_apiclient * 2
controller/metrics/test_controller_metrics * 2
controller/download/test_controller_download * 2
controller/bundle/test_controller_bundle * 5
controller/systemd/test_controller_systemd * 10
controller/package/test_controller_package * 10
runtime/test_runtime * 3
api/test_api * 2
hardware/bitscope/test_hardware_bitscope BladeTest.*:MeterTest.* 1
lua/periphery/serial/test_lua_periphery_serial * 5
main/test_main ProvisionProcess.*:TunnelProcess.*:AgentProcess.* 1
main/test_main LambdaProcess.* 1
"
suites=${SUITES:-$default_suites}
keep=${KEEP:-$(mktemp -d /tmp/brenvo-stress-XXXXXX)}
mkdir -p "$keep"

loaders=()
stop_load() {
  ((${#loaders[@]})) && kill "${loaders[@]}" 2>/dev/null || true
  loaders=()
}
start_load() {
  for ((i = 0; i < load; i++)); do
    sh -c 'while :; do :; done' &
    loaders+=($!)
  done
}

# One process of one suite: prints "<test> ok|failed" per test run. The build's
# tests folder and the emulator (empty natively) come in TESTS and EMULATOR.
# Each process's lines go to a file of their own (in RESULTS), so that lines of
# processes ending together never interleave.
run_one() {
  local binary=$1 filter=$2 repeat=$3 out
  out=$(mktemp "$keep/run-XXXXXX")
  exec >"$(mktemp "$RESULTS/r-XXXXXX")"
  # shellcheck disable=SC2086
  (cd "$TESTS/$(dirname "$binary")" &&
    $EMULATOR "./$(basename "$binary")" --gtest_filter="$filter" --gtest_repeat="$repeat" >"$out" 2>&1) || true
  sed -n 's/^\[       OK \] \([^ ]*\) (.*/\1 ok/p; s/^\[  FAILED  \] \([^ ]*\) (.*/\1 failed/p' "$out"
  if ! grep -q '^\[==========\] .* ran\.' "$out"; then
    # A process that died without gtest's summary lost the test it was in.
    echo "$(grep '^\[ RUN      \]' "$out" | tail -1 | awk '{print $4}')(process-died) failed"
  elif ! grep -q '^\[  FAILED  \]' "$out"; then
    rm -f "$out"
  fi
}
export -f run_one
export keep

stress() {
  local name=$1 results
  export TESTS=$2 EMULATOR=$3 RESULTS=$keep/$name.parts
  results=$keep/$name.results
  mkdir -p "$RESULTS"
  echo "== $name: $rounds rounds of each suite, $jobs side by side, $load busy loops"
  while read -r binary filter repeat; do
    [ -n "$binary" ] || continue
    if ! [ -x "$TESTS/$binary" ]; then
      echo "missing $TESTS/$binary (build it first)" >&2
      continue
    fi
    for ((r = 0; r < rounds; r++)); do echo "$binary $filter $repeat"; done
  done <<<"$suites" | xargs -P "$jobs" -n 3 bash -c 'run_one "$@"' _
  find "$RESULTS" -type f -exec cat {} + >"$results"
  rm -rf "$RESULTS"
  awk '{ runs[$1]++; if ($2 == "failed") failed[$1]++ }
       END { for (t in runs) printf "%7d runs %5d failed  %s\n", runs[t], failed[t], t }' "$results" | sort -k5
  awk '{ split($1, p, "."); runs[p[1]]++; if ($2 == "failed") failed[p[1]]++ }
       END { for (s in runs) printf "suite %-40s %7d runs %5d failed\n", s, runs[s], failed[s] }' "$results" | sort
  echo "failures in all: $(grep -c ' failed$' "$results" || true)"
}

trap 'stop_load; [ "$(type -t binfmt_cleanup)" = function ] && binfmt_cleanup' EXIT
start_load
case $where in
  native | both) stress native "$PWD/build/tests" "" ;;&
  arm64 | both)
    # shellcheck source=dev/binfmt-arm64.sh
    . dev/binfmt-arm64.sh
    binfmt_register_or_warn
    stress arm64 "$PWD/build-arm64/build/tests" \
      "env QEMU_LD_PREFIX=$PWD/build-arm64/sysroot qemu-aarch64-static"
    ;;
  native) ;;
  *)
    echo "usage: dev/stress.sh [native|arm64|both] [rounds]" >&2
    exit 2
    ;;
esac
echo "output of failed processes: $keep"
