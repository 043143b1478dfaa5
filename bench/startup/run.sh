#!/usr/bin/env bash
# Start-up of the desktop client: wall time from the exec of quilvex to the first paint of its
# front page (the line the client writes when its web view has first drawn a page), with the
# demo service as the service, on an X display and a session bus of its own. Every run starts
# as a new user (no cookies, no web cache, no stored tunnel), so each one is a first start.
#
#   bench/startup/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR: a Release build without sanitizers, made with
#   QUILVEX_BUILD_TYPE=Release ./scripts/build.sh build-rel -DQUILVEX_TESTS=OFF
# Prints each run, then the minimum, median and maximum in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-rel}
RUNS=${2:-10}
# What the client writes to standard error once its web view has drawn the first page.
MARKER=${QUILVEX_FIRST_PAINT_MARKER:-quilvex: first page drawn}

# An X display and a private session bus (with a keyring) of its own: run again inside them.
if [ -z "${QUILVEX_STARTUP_BENCH_INSIDE:-}" ]; then
  export QUILVEX_STARTUP_BENCH_INSIDE=1
  exec ./scripts/with-session.sh xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

APP=$BUILD/quilvex.app/Contents/MacOS/quilvex
DEMO=$BUILD/tools/demo-service/quilvex-demo-service
[ -x "$APP" ] || { echo "no client at $APP" >&2; exit 1; }
[ -x "$DEMO" ] || { echo "no demo service at $DEMO" >&2; exit 1; }

WORK=$(mktemp -d)
CLIENT=
DEMO_PID=
cleanup() {
  [ -n "$CLIENT" ] && kill "$CLIENT" 2>/dev/null || true
  [ -n "$DEMO_PID" ] && kill "$DEMO_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$DEMO" --state "$WORK/demo" --site-port 0 --exit-with-parent >"$WORK/banner" 2>"$WORK/demo.err" &
DEMO_PID=$!
until grep -qx ready "$WORK/banner"; do
  kill -0 "$DEMO_PID" 2>/dev/null || { cat "$WORK/demo.err" >&2; echo "the demo service did not start" >&2; exit 1; }
  sleep 0.05
done
DEPLOYMENT=$(sed -n 's/^deployment //p' "$WORK/banner")

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
times=()
for i in $(seq 1 "$RUNS"); do
  u=$WORK/user$i
  mkdir -p "$u"/{home,data,config,cache,state} && mkdir -m 700 "$u/run"
  start=$(now_ms)
  HOME=$u/home XDG_DATA_HOME=$u/data XDG_CONFIG_HOME=$u/config XDG_CACHE_HOME=$u/cache \
    XDG_STATE_HOME=$u/state XDG_RUNTIME_DIR=$u/run \
    "$APP" --deployment "$DEPLOYMENT" >"$u/out" 2>&1 &
  CLIENT=$!
  until grep -qF "$MARKER" "$u/out"; do
    if ! kill -0 "$CLIENT" 2>/dev/null; then cat "$u/out" >&2; echo "run $i: the client ended first" >&2; exit 1; fi
    if [ $(( $(now_ms) - start )) -gt 60000 ]; then echo "run $i: no first paint within 60 s" >&2; exit 1; fi
    sleep 0.002
  done
  took=$(( $(now_ms) - start ))
  # A new user is shown the update helper's guide in a dialog; the client may wait for it to
  # close before it ends, so it gets 5 s for its tear-down.
  kill -TERM "$CLIENT"
  for _ in $(seq 50); do kill -0 "$CLIENT" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$CLIENT" 2>/dev/null || true
  wait "$CLIENT" 2>/dev/null || true
  CLIENT=
  echo "run $i: $took ms"
  times+=("$took")
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
count=${#times[@]}
min=$(echo "$sorted" | head -1)
max=$(echo "$sorted" | tail -1)
median=$(echo "$sorted" | sed -n "$(( (count + 1) / 2 ))p")
echo "exec to first paint of the front page over $count runs: min $min ms, median $median ms, max $max ms"
