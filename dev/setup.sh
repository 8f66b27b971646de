#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libgrpc++-dev libprotobuf-dev protobuf-compiler
  liblmdb-dev libluajit-5.1-dev libicu-dev libfmt-dev
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates util-linux procps systemd
  prometheus-node-exporter  # a peer the agreement test and the metrics benchmark compare with
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
