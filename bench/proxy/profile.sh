#!/usr/bin/env bash
# A CPU profile of the proxy under wrk's load (100 connections to nginx over TLS), with perf:
# where a request's time goes, by function, self time first.
#   bench/proxy/profile.sh [QUILVEXCTL] [SECONDS] [proxy options...]
# e.g. bench/proxy/profile.sh build-rel/bench/proxy/quilvexctl_proxy_bench 10 --no-origin-reuse
# Needs perf (linux-perf) and the right to profile (root, or kernel.perf_event_paranoid <= 1).
set -euo pipefail
cd "$(dirname "$0")/../.."
TOOL=${1:-build-rel/bench/proxy/quilvexctl_proxy_bench}
DURATION=${2:-10}
shift 2 || true
command -v perf >/dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 1; }
source bench/proxy/common.sh
make_certs
ORIGIN=$(free_port)
mkdir -p "$WORK/www" "$WORK/tmp"
head -c 1024 /dev/zero | tr '\0' 'x' > "$WORK/www/index.html"
cat > "$WORK/origin.conf" <<CONF
daemon off; worker_processes 2; error_log $WORK/error.log; pid $WORK/origin.pid;
events { worker_connections 8192; }
http { access_log off; client_body_temp_path $WORK/tmp/b; proxy_temp_path $WORK/tmp/p;
  fastcgi_temp_path $WORK/tmp/f; uwsgi_temp_path $WORK/tmp/u; scgi_temp_path $WORK/tmp/s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$ORIGIN ssl reuseport backlog=4096; ssl_certificate $WORK/leaf.pem;
           ssl_certificate_key $WORK/leaf.key; root $WORK/www; } }
CONF
/usr/sbin/nginx -p "$WORK/" -c "$WORK/origin.conf" -e "$WORK/error.log" & PIDS+=($!)
wait_port "$ORIGIN"
start_quilvex profiled --cached-ip 127.0.0.1 --vpn-up "$@"
# Warm: the session cache and the pool, as in the benchmark's rounds.
wrk -t2 -c100 -d2s -H 'Host: svc.test' "http://127.0.0.1:$QPORT/" >/dev/null
perf record -q -F 499 -g -p "$QPID" -o "$WORK/perf.data" -- sleep "$DURATION" 2>/dev/null &
PERF=$!
# The system calls of the same load, counted (strace), after the profile.
wrk -t2 -c100 -d"${DURATION}s" -H 'Host: svc.test' "http://127.0.0.1:$QPORT/" | grep -E 'Requests/sec|Latency'
wait "$PERF" || true
if command -v strace >/dev/null; then
  strace -c -f -p "$QPID" -o "$WORK/strace.txt" & STRACE=$!
  sleep 0.5
  wrk -t2 -c100 -d3s -H 'Host: svc.test' "http://127.0.0.1:$QPORT/" | grep -E 'Requests/sec'
  kill -INT "$STRACE"; wait "$STRACE" 2>/dev/null || true
  echo "== system calls during 3 s of the same load (strace -c)"
  head -22 "$WORK/strace.txt"
fi
stop_quilvex "$QPID" profiled
echo "== self time by function (perf report --no-children)"
perf report -i "$WORK/perf.data" --no-children --stdio --sort dso,symbol -g none --percent-limit 1 2>/dev/null |
  grep -v "^#" | grep -v "^$" | cut -c1-110 | sed "s/ *$//" | head -40
echo "== self time by library"
perf report -i "$WORK/perf.data" --no-children --stdio --sort dso -g none --percent-limit 0.5 2>/dev/null |
  grep -v "^#" | grep -v "^$" | cut -c1-60 | sed "s/ *$//" | head -15
