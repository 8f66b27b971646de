#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite, then once more under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/setup.sh
jobs=$(nproc)
BUILD_DIR=build dev/build.sh
ctest --test-dir build --output-on-failure -j "$jobs"
dev/skip-reasons.sh build
BUILD_DIR=build-asan BUILD_TYPE=Debug dev/build.sh -DBRENVO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
dev/skip-reasons.sh build-asan
