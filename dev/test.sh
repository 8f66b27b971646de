#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite, then once more under
# AddressSanitizer + UndefinedBehaviorSanitizer. After each run it names the tests
# that skipped and the slowest tests against their limits, failed runs included.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/setup.sh
jobs=$(nproc)

# Runs ctest in build folder $1 (further arguments are ctest's) and reports on it.
run_suite() {
  local build=$1 status=0
  shift
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" || status=$?
  dev/skip-reasons.sh "$build"
  dev/test-margins.sh "$build"
  return "$status"
}

BUILD_DIR=build dev/build.sh
run_suite build
BUILD_DIR=build-asan BUILD_TYPE=Debug dev/build.sh -DBRENVO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_suite build-asan
