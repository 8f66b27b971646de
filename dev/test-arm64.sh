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

# qemu's user mode runs the clone that posix_spawn makes (CLONE_VM | CLONE_VFORK)
# as a real fork of the whole emulator. On a loaded machine that copy can stop for
# good on a lock another emulator thread held at the fork, before it reaches exec,
# and whoever waits for the child waits forever. A 40-line guest program that
# spawns /bin/true while a second thread opens and closes files shows it with
# qemu 7.2 and 10.0 alike; on the target the clone is a real vfork and no such
# copy exists. So the tests that failed here run once more, one at a time, and
# are named: a test that fails again fails the run.
# The margins are printed before the rerun, which leaves only its own times.
passed=true
ctest --test-dir build-arm64/build --output-on-failure -j "$(nproc)" || passed=false
dev/test-margins.sh build-arm64/build
if ! $passed; then
  echo "== under emulation these tests failed; running them once more:" >&2
  sed 's/^[0-9]*:/  /' build-arm64/build/Testing/Temporary/LastTestsFailed.log >&2
  ctest --test-dir build-arm64/build --output-on-failure --rerun-failed
fi
dev/skip-reasons.sh build-arm64/build
