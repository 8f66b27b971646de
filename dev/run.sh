#!/usr/bin/env bash
# Installs dependencies, builds and starts the agent in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/setup.sh
BUILD_DIR=build dev/build.sh
exec build/src/main/brenvo-agent "$@"
