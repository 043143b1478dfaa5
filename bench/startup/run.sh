#!/usr/bin/env bash
# Start-up of the desktop client: wall time from the exec of quilvex to the first paint of its
# front page (the line the client writes when its web view has first drawn a page), with the
# demo service as the service, on an X display and a session bus of its own. Every run starts
# as a new user (no cookies, no web cache, no stored tunnel), so each one is a first start.
# Each run of the client is followed by a run of the floor: a bare WebKitGTK window of the same
# size loading the client's own local front page (startup_bare_window, built with
# -DQUILVEX_BENCH=ON), so the two compare run by run on the same display and load.
#
#   bench/startup/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR: a Release build without sanitizers, made with
#   QUILVEX_BUILD_TYPE=Release ./scripts/build.sh build-rel -DQUILVEX_TESTS=OFF
# Prints each run, then the minimum, median and maximum in milliseconds of both, and the
# median of the per-run ratios client / floor. QUILVEX_STARTUP_TRACE=1 has the client print its
# start-up steps with their times (standard error, kept in the run's folder).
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
BARE=$BUILD/bench/startup/startup_bare_window
[ -x "$BARE" ] || BARE=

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

"$DEMO" --state "$WORK/demo" --site-port 0 --no-tunnel-peer --exit-with-parent >"$WORK/banner" 2>"$WORK/demo.err" &
DEMO_PID=$!
until grep -qx ready "$WORK/banner"; do
  kill -0 "$DEMO_PID" 2>/dev/null || { cat "$WORK/demo.err" >&2; echo "the demo service did not start" >&2; exit 1; }
  sleep 0.05
done
DEPLOYMENT=$(sed -n 's/^deployment //p' "$WORK/banner")

# The floor's page: the client's front page in the layout its local server gives it (the
# stylesheet and script under static/, the pictures under images/), so the bare window loads
# the same page with the same subresources. Opened straight from resources/FPAssets, the page's
# "static/..." links find nothing and the floor would draw an unstyled page without its script.
FRONT=$WORK/front
mkdir -p "$FRONT/static"
cp resources/FPAssets/index.html "$FRONT/"
cp resources/FPAssets/style.css resources/FPAssets/app.js "$FRONT/static/"
cp -r resources/FPAssets/images "$FRONT/images"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Starts a program with the fresh user of folder $1 and waits for the first-paint line; prints
# the milliseconds from the exec. Ends the program afterwards.
first_paint() { # user-folder program args...
  local u=$1; shift
  mkdir -p "$u"/{home,data,config,cache,state} && mkdir -m 700 "$u/run"
  local start; start=$(now_ms)
  HOME=$u/home XDG_DATA_HOME=$u/data XDG_CONFIG_HOME=$u/config XDG_CACHE_HOME=$u/cache \
    XDG_STATE_HOME=$u/state XDG_RUNTIME_DIR=$u/run "$@" >"$u/out" 2>&1 &
  CLIENT=$!
  until grep -qF "$MARKER" "$u/out"; do
    if ! kill -0 "$CLIENT" 2>/dev/null; then cat "$u/out" >&2; echo "$1: ended first" >&2; exit 1; fi
    if [ $(( $(now_ms) - start )) -gt 60000 ]; then kill "$CLIENT"; echo "$1: no first paint within 60 s" >&2; exit 1; fi
    sleep 0.002
  done
  local took=$(( $(now_ms) - start ))
  # A new user is shown the update helper's guide in a dialog; the client may wait for it to
  # close before it ends, so it gets 5 s for its tear-down.
  kill -TERM "$CLIENT"
  for _ in $(seq 50); do kill -0 "$CLIENT" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$CLIENT" 2>/dev/null || true
  wait "$CLIENT" 2>/dev/null || true
  CLIENT=
  echo "$took"
}
stats() { # label values...
  local label=$1; shift
  local sorted count
  sorted=$(printf '%s\n' "$@" | sort -n)
  count=$#
  echo "$label over $count runs: min $(echo "$sorted" | head -1) ms," \
    "median $(echo "$sorted" | sed -n "$(( (count + 1) / 2 ))p") ms, max $(echo "$sorted" | tail -1) ms"
}

times=()
floors=()
ratios=()
for i in $(seq 1 "$RUNS"); do
  took=$(first_paint "$WORK/user$i" "$APP" --deployment "$DEPLOYMENT")
  line="run $i: client $took ms"
  if [ -n "$BARE" ]; then
    floor=$(first_paint "$WORK/bare$i" "$BARE" "$FRONT/index.html")
    floors+=("$floor")
    ratios+=("$(echo "scale=3; $took / $floor" | bc)")
    line="$line, floor $floor ms"
  fi
  echo "$line"
  times+=("$took")
done

stats "exec to first paint of the front page" "${times[@]}"
if [ -n "$BARE" ]; then
  stats "floor (bare WebKitGTK window)" "${floors[@]}"
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  echo "client / floor, median of per-run ratios: $(echo "$sorted" | sed -n "$(( (${#ratios[@]} + 1) / 2 ))p")"
fi
