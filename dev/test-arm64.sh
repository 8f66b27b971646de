#!/usr/bin/env bash
# Cross-builds for arm64 and runs the whole test suite under qemu's user-mode
# emulator. Tests that start arm64 programs of their own (the agent, helper
# children) need the kernel to hand those to qemu: qemu-aarch64 is registered with
# binfmt_misc for the run (with the F flag, so it works inside the tests' mount
# namespaces) and unregistered afterwards when this script registered it.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/build-arm64.sh

binfmt=/proc/sys/fs/binfmt_misc
mounted=false registered=false
cleanup() {
  if $registered; then echo -1 > "$binfmt/qemu-aarch64" || true; fi
  if $mounted; then umount "$binfmt" || true; fi
}
trap cleanup EXIT
if ! [ -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=true
fi
if ! [ -e "$binfmt/qemu-aarch64" ]; then
  cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
  registered=true
fi
if ! grep -q '^enabled' "$binfmt/qemu-aarch64"; then
  echo "qemu-aarch64 is registered with binfmt_misc but disabled; enable it to run the arm64 tests" >&2
  exit 1
fi

ctest --test-dir build-arm64/build --output-on-failure -j "$(nproc)"
