#!/usr/bin/env bash
# Installs the dependencies, builds the client and the demo service, and starts both: the
# demo service on loopback and the client pointed at it through the deployment file the
# demo writes. The demo service stops when the client stops.
#   scripts/run.sh [--built-in] [client arguments...]
# --built-in: start only the client, on its built-in deployment (the real service).
set -euo pipefail
cd "$(dirname "$0")/.."
builtin=0
if [ "${1:-}" = "--built-in" ]; then builtin=1; shift; fi
./scripts/install-deps.sh
./scripts/build.sh build -DQUILVEX_TESTS=OFF
app=./build/quilvex.app/Contents/MacOS/quilvex
if [ "$builtin" = 1 ]; then exec "$app" "$@"; fi

banner=$(mktemp)
# --exit-with-parent: the demo service also goes when this script is killed outright.
./build/tools/demo-service/quilvex-demo-service --exit-with-parent >"$banner" &
demo=$!
cleanup() { kill "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; rm -f "$banner"; }
trap cleanup EXIT
until grep -qx ready "$banner"; do
  kill -0 "$demo" 2>/dev/null || { echo "the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
cat "$banner"
deployment=$(sed -n 's/^deployment //p' "$banner")
"$app" --deployment "$deployment" "$@"
