#!/usr/bin/env bash
# Cross-builds for arm64 and runs the whole test suite under qemu's user-mode
# emulator. Tests that start arm64 programs of their own (the agent, helper
# children) need the kernel to hand those to qemu: as root, qemu-aarch64 is
# registered with binfmt_misc for the run (with the F flag, so it also works inside
# the tests' mount namespaces) and unregistered afterwards if it was not before.
# Without it those tests skip, saying why.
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
register() {
  if ! [ -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
    mounted=true
  fi
  if ! [ -e "$binfmt/qemu-aarch64" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register" || return 1
    registered=true
  fi
  grep -qx enabled "$binfmt/qemu-aarch64"
}
if ! register; then
  echo "warning: qemu-aarch64 cannot be used through binfmt_misc here; tests that start arm64 programs will skip" >&2
fi

ctest --test-dir build-arm64/build --output-on-failure -j "$(nproc)"
dev/skip-reasons.sh build-arm64/build
