#!/usr/bin/env bash
# Installs the host tools the arm64 cross build and its emulated test run need:
# the aarch64 cross compiler and binutils, and qemu's user-mode emulator. The arm64
# libraries themselves are never installed; dev/build-arm64.sh unpacks them into a
# sysroot. Safe to run again.
set -euo pipefail
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

packages=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# apt-get download needs arm64 in the package lists; adding the architecture
# installs nothing by itself.
dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
listed=$(apt-cache policy libc6:arm64)
if ((${#missing[@]})) || ! grep -q 'Candidate: [0-9]' <<<"$listed"; then
  apt_get update
fi
if ((${#missing[@]})); then
  apt_get install -y --no-install-recommends "${missing[@]}"
fi
