#!/usr/bin/env bash
# Cross-builds for arm64 and runs the whole test suite under qemu's user-mode
# emulator, with qemu-aarch64 registered with binfmt_misc for the run
# (dev/binfmt-arm64.sh says why).
set -euo pipefail
cd "$(dirname "$0")/.."
dev/build-arm64.sh

# shellcheck source=dev/binfmt-arm64.sh
. dev/binfmt-arm64.sh
trap binfmt_cleanup EXIT
binfmt_register_or_warn

ctest --test-dir build-arm64/build --output-on-failure -j "$(nproc)"
dev/skip-reasons.sh build-arm64/build
