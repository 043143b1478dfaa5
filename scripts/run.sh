#!/usr/bin/env bash
# Installs the dependencies, builds the client and the demo service, and starts both: the
# demo service on loopback and the client pointed at it through the deployment file the
# demo writes. The demo service stops when the client stops. Not run as root, it asks once
# (sudo, else pkexec) for what needs root: the network helper's install when it is missing,
# and the demo's tunnel peer.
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

demo=./build/tools/demo-service/quilvex-demo-service
state=${XDG_STATE_HOME:-$HOME/.local/state}/quilvex-demo
banner=$(mktemp)
peer_banner=$(mktemp)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "$banner" "$peer_banner"
}
trap cleanup EXIT
# Waits for the "ready" line of a demo process; false when it ended first.
wait_ready() {
  until grep -qx ready "$2"; do
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
}

# As root the demo service runs its tunnel peer itself. An ordinary user's demo service leaves
# the peer to a root process of its own, started below with the same state folder.
peer_args=()
if [ "$(id -u)" != 0 ]; then peer_args=(--tunnel-peer-elsewhere); fi
# --exit-with-parent: the demo service also goes when this script is killed outright.
"$demo" --state "$state" --exit-with-parent "${peer_args[@]}" >"$banner" &
pids+=($!)
wait_ready "${pids[0]}" "$banner" || { echo "the demo service did not start" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  ctl=./build/quilvex.app/Contents/MacOS/quilvexctl
  helper=./build/quilvex.app/Contents/MacOS/com.dravenholt.quilvex.network
  steps="exec $(printf '%q ' "$PWD/$demo" --tunnel-peer-only --state "$state" --exit-with-parent)"
  why="the demo's tunnel peer (a network namespace of its own, while the demo runs)"
  if [ "$("$ctl" tunnel helper status | head -n 1)" != installed ]; then
    steps="$(printf '%q ' "$PWD/$helper" --register "$PWD/build/quilvex.app") && $steps"
    why="the network helper that connects the tunnel (installed once, it stays) and $why"
  fi
  echo "Root rights are needed for $why; asking once." >&2
  asked=0
  if command -v sudo >/dev/null && [ -t 0 ] && sudo -v; then
    sudo -n sh -c "$steps" >"$peer_banner" &
    asked=1
  elif command -v pkexec >/dev/null; then
    pkexec sh -c "$steps" >"$peer_banner" &
    asked=1
  fi
  if [ "$asked" = 1 ]; then pids+=($!); fi
  if [ "$asked" = 0 ] || ! wait_ready "${pids[-1]}" "$peer_banner"; then
    echo "no root rights: the tunnel connects only with the network helper installed, and nothing" \
         "answers inside it without the demo's peer" >&2
  fi
fi
cat "$banner" "$peer_banner"
deployment=$(sed -n 's/^deployment //p' "$banner")
"$app" --deployment "$deployment" "$@"
