#!/usr/bin/env bash
# Page loads over a slow link: a page of one HTML document and 30 resources fetched over 6
# keep-alive client connections (proxy_page_load), with the delay relay (proxy_delay_relay)
# between everything and the origin (nginx over TLS) adding a one-way delay. Variants, taking
# turns round after round:
#   direct    the loader straight to the origin over TLS through the relay (a browser's best)
#   before    through the proxy with --no-origin-reuse: a new origin connection, and with the
#             VPN down a new preflight, for every request (the proxy before connections and the
#             preflight outcome were kept)
#   now-down  through the proxy as it is, VPN flag down (the cached address, tested first)
#   now-up    through the proxy as it is, VPN flag up (the cached address, no test)
# Reports the median page-load time of every variant (all pages, and the first page of each
# run, when the loader's own connections are new) and its ratio to direct.
#
#   bench/proxy/slow_link.sh [BUILD_DIR] [ROUNDS] [PAGES_PER_RUN] ["DELAYS_MS"]
# BUILD_DIR: a Release build with -DQUILVEX_BENCH=ON and the targets quilvexctl_proxy_bench,
# proxy_delay_relay and proxy_page_load (see CMakeLists.txt here). Defaults: build-rel 5 5 "50 150".
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-rel}
ROUNDS=${2:-5}
PAGES=${3:-5}
DELAYS=${4:-"50 150"}
TOOL=$BUILD/bench/proxy/quilvexctl_proxy_bench
RELAY=$BUILD/bench/proxy/proxy_delay_relay
LOAD=$BUILD/bench/proxy/proxy_page_load
for p in "$TOOL" "$RELAY" "$LOAD"; do [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }; done

source bench/proxy/common.sh
make_certs

# --- the origin: nginx over TLS with the page (16 KiB document, resources of 2 to 40 KiB) ---
NGINX_PORT=$(free_port)
mkdir -p "$WORK/www/r" "$WORK/tmp"
head -c 16384 /dev/zero | tr '\0' 'h' > "$WORK/www/index.html"
sizes=(2 5 10 20 40)
for i in $(seq 0 29); do head -c $((sizes[i % 5] * 1024)) /dev/zero | tr '\0' 'r' > "$WORK/www/r/$i.bin"; done
cat > "$WORK/origin.conf" <<EOF
daemon off; worker_processes 1; error_log $WORK/error.log; pid $WORK/origin.pid;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path $WORK/tmp/b; proxy_temp_path $WORK/tmp/p;
  fastcgi_temp_path $WORK/tmp/f; uwsgi_temp_path $WORK/tmp/u; scgi_temp_path $WORK/tmp/s;
  keepalive_requests 1000000; keepalive_timeout 75s;
  server { listen 127.0.0.1:$NGINX_PORT ssl; ssl_certificate $WORK/leaf.pem; ssl_certificate_key $WORK/leaf.key;
           root $WORK/www; } }
EOF
/usr/sbin/nginx -p "$WORK/" -c "$WORK/origin.conf" -e "$WORK/error.log" & PIDS+=($!)
wait_port "$NGINX_PORT"

VARIANTS="direct before now-down now-up"
: > "$WORK/pages"
for delay in $DELAYS; do
  "$RELAY" --to "127.0.0.1:$NGINX_PORT" --delay-ms "$delay" > "$WORK/relay.out" & RELAY_PID=$!; PIDS+=($RELAY_PID)
  for _ in $(seq 100); do grep -q listening "$WORK/relay.out" 2>/dev/null && break; sleep 0.05; done
  ORIGIN=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/relay.out")
  [ -n "$ORIGIN" ] || { echo "relay did not start" >&2; exit 1; }
  # The cached address is the relay's; the certificate is for svc.test.
  start_quilvex before-$delay --cached-ip 127.0.0.1 --no-origin-reuse; B_PID=$QPID; B_PORT=$QPORT
  start_quilvex now-down-$delay --cached-ip 127.0.0.1; D_PID=$QPID; D_PORT=$QPORT
  start_quilvex now-up-$delay --cached-ip 127.0.0.1 --vpn-up; U_PID=$QPID; U_PORT=$QPORT
  echo "== one-way delay $delay ms: $ROUNDS rounds of $PAGES pages per variant"
  for round in $(seq "$ROUNDS"); do
    for v in $VARIANTS; do
      case $v in
        direct) args=(--tls --ca-file "$WORK/ca.pem" --connect "127.0.0.1:$ORIGIN") ;;
        before) args=(--connect "127.0.0.1:$B_PORT") ;;
        now-down) args=(--connect "127.0.0.1:$D_PORT") ;;
        now-up) args=(--connect "127.0.0.1:$U_PORT") ;;
      esac
      "$LOAD" --host svc.test --pages "$PAGES" --resources 30 --connections 6 "${args[@]}" |
        awk -v d="$delay" -v v="$v" -v r="$round" '{print d, v, r, $2, $3}' >> "$WORK/pages"
    done
  done
  stop_quilvex "$B_PID" before-$delay; stop_quilvex "$D_PID" now-down-$delay; stop_quilvex "$U_PID" now-up-$delay
  kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true
done

python3 - "$WORK/pages" $VARIANTS <<'PY'
import statistics as st, sys
path, variants = sys.argv[1], sys.argv[2:]
rows = [l.split() for l in open(path)]
by = {}
for d, v, r, page, ms in rows:
    by.setdefault(int(d), {}).setdefault(v, []).append((int(r), int(page), float(ms)))
for d in sorted(by):
    print(f"\n== one-way delay {d} ms (round trip {2*d} ms): page-load time, medians in ms")
    print(f"{'variant':10} {'all pages':>10} {'first page':>11} {'ratio to direct':>16}   every page")
    base = st.median(ms for _, _, ms in by[d]["direct"])
    for v in variants:
        pages = by[d].get(v, [])
        if not pages:
            print(f"{v:10} no pages (see the loader's errors above)")
            continue
        med = st.median(ms for _, _, ms in pages)
        first = st.median(ms for _, p, ms in pages if p == 1)
        print(f"{v:10} {med:10.0f} {first:11.0f} {med / base:16.2f}   " + " ".join(f"{ms:.0f}" for _, _, ms in pages))
PY
