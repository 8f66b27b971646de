#!/bin/sh
# Installs the build into a temporary root and checks the service unit there with
# systemd-analyze verify, which resolves the unit's dependencies and its ExecStart
# inside that root. Usage: unit_test.sh <cmake> <build dir>
set -eu
cmake=$1 build=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "Skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
if ! [ -f /lib/systemd/system/multi-user.target ]; then
  echo "Skipped: this machine has no standard systemd units to verify against"
  exit 77
fi

fail() { echo "FAILED: $*"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$cmake" --install "$build" --prefix "$root" >/dev/null
unit=$root/lib/systemd/system/brenvo-agent.service
[ -x "$root/usr/bin/brenvo-agent" ] || fail "no executable usr/bin/brenvo-agent in the installed tree"
[ -f "$unit" ] || fail "no lib/systemd/system/brenvo-agent.service in the installed tree"

# The targets the unit names come from this machine's own units.
mkdir -p "$root/usr/lib/systemd"
cp -R /lib/systemd/system "$root/usr/lib/systemd/system"
rm -f "$root/usr/lib/systemd/system/brenvo-agent.service"
# verify passes a line it cannot parse with a warning only, so any output fails.
out=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# The agent exits 0 on SIGTERM, SIGINT or SIGHUP, even one systemd did not send:
# any Restart= but "always" would leave it stopped.
grep -qx 'Restart=always' "$unit" || fail "the unit does not restart the agent always"
# Restarts at least 5 s apart, so a failing start-up cannot hammer the server.
delay=$(sed -n 's/^RestartSec=\([0-9][0-9]*\)s\{0,1\}$/\1/p' "$unit")
[ "${delay:-0}" -ge 5 ] || fail "RestartSec is missing or below 5 s"
grep -qx 'ExecStart=/usr/bin/brenvo-agent --systemd' "$unit" || fail "the agent does not start with --systemd"
grep -qx 'After=network-online.target' "$unit" || fail "the agent does not start after the network is online"
grep -qx 'Wants=network-online.target' "$unit" || fail "the unit does not pull in network-online.target"
echo "installed unit verifies"
