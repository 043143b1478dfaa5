#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [BUILD_DIR] [extra cmake -D options...]
# Environment: QUILVEX_SANITIZE (e.g. address,undefined or thread), QUILVEX_BUILD_TYPE.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QUILVEX_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUILVEX_SANITIZE="${QUILVEX_SANITIZE:-}" "$@" >/dev/null
ninja -C "$dir"
