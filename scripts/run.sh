#!/usr/bin/env bash
# Installs the dependencies, builds the client and starts it on its built-in deployment.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -DQUILVEX_TESTS=OFF
exec ./build/quilvex.app/Contents/MacOS/quilvex "$@"
