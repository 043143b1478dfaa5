#!/usr/bin/env bash
# Throughput and latency of the local HTTPS proxy, all in one run on loopback:
#   direct   wrk -> nginx over TLS (keep-alive: one handshake per wrk connection)
#   nginx    wrk -> nginx as a plain-HTTP-in, TLS-out proxy (a new origin connection per request,
#            nginx's default TLS session reuse towards the origin)
#   nginx-noreuse  the same with proxy_ssl_session_reuse off (what a full handshake costs)
#   quilvex  wrk -> quilvexctl proxy serve -> nginx (a new origin connection per request,
#            TLS session resumption towards the origin)
#   quilvex-noreuse  the same without session resumption
#   quilvex-preflight  the service host through the cached address with the VPN down (the
#            preflight connection first, then the request connection)
# Then the load check: 20,000 requests from 100 concurrent connections through the proxy, with
# its descriptors and resident memory before, after, and after a second round.
#
#   bench/proxy/run.sh [QUILVEXCTL] [DURATION_SECONDS]
# QUILVEXCTL: a Release build (no sanitizers) of quilvexctl, or of the slim
# quilvexctl_proxy_bench this folder builds (see CMakeLists.txt here).
set -euo pipefail
cd "$(dirname "$0")/../.."
TOOL=${1:-build-release/bench/proxy/quilvexctl_proxy_bench}
DURATION=${2:-10}
CONNS=100
THREADS=2
[ -x "$TOOL" ] || { echo "no quilvexctl at $TOOL" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers (nobody) read the page
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 not ready" >&2; exit 1; }

# --- a CA and the origin's certificate, made now ---
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Bench CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
printf 'subjectAltName=DNS:svc.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$WORK/leaf.ext"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=svc.test' \
  -keyout "$WORK/leaf.key" -out "$WORK/leaf.csr" 2>/dev/null
openssl x509 -req -days 2 -in "$WORK/leaf.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -set_serial 7 \
  -extfile "$WORK/leaf.ext" -out "$WORK/leaf.pem" 2>/dev/null

ORIGIN=$(free_port); NGXPROXY=$(free_port); NGXPROXY_NR=$(free_port)
mkdir -p "$WORK/www" "$WORK/tmp"
head -c 1024 /dev/zero | tr '\0' 'x' > "$WORK/www/index.html"
common="daemon off; worker_processes $THREADS; error_log $WORK/error.log;
events { worker_connections 8192; }"
temps="access_log off; client_body_temp_path $WORK/tmp/b; proxy_temp_path $WORK/tmp/p;
 fastcgi_temp_path $WORK/tmp/f; uwsgi_temp_path $WORK/tmp/u; scgi_temp_path $WORK/tmp/s;"
cat > "$WORK/origin.conf" <<EOF
$common
pid $WORK/origin.pid;
http { $temps keepalive_requests 1000000;
  server { listen 127.0.0.1:$ORIGIN ssl reuseport backlog=4096; ssl_certificate $WORK/leaf.pem; ssl_certificate_key $WORK/leaf.key;
           root $WORK/www; } }
EOF
proxy_conf() { # port reuse pidname
cat <<EOF
$common
pid $WORK/$3.pid;
http { $temps
  upstream svc.test { server 127.0.0.1:$ORIGIN; }
  server { listen 127.0.0.1:$1 backlog=256;
    location / { proxy_pass https://svc.test; proxy_ssl_server_name on; proxy_ssl_name svc.test;
                 proxy_ssl_verify on; proxy_ssl_trusted_certificate $WORK/ca.pem; proxy_ssl_session_reuse $2; } } }
EOF
}
proxy_conf "$NGXPROXY" on nginxproxy > "$WORK/nginxproxy.conf"
proxy_conf "$NGXPROXY_NR" off nginxproxy-nr > "$WORK/nginxproxy-nr.conf"
for c in origin nginxproxy nginxproxy-nr; do
  /usr/sbin/nginx -p "$WORK/" -c "$WORK/$c.conf" -e "$WORK/error.log" & PIDS+=($!)
done
wait_port "$ORIGIN"; wait_port "$NGXPROXY"; wait_port "$NGXPROXY_NR"

start_quilvex() { # extra args...; sets QPORT and QPID
  "$TOOL" proxy serve --service-host svc.test --ca-file "$WORK/ca.pem" --port "$ORIGIN" "$@" > "$WORK/q.out" 2>"$WORK/q.err" &
  QPID=$!; PIDS+=($QPID)
  for _ in $(seq 200); do grep -q listening "$WORK/q.out" 2>/dev/null && break; sleep 0.05; done
  QPORT=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/q.out" | head -1)
  [ -n "$QPORT" ] || { echo "proxy did not start" >&2; cat "$WORK/q.err" >&2; exit 1; }
}
stop_quilvex() { kill -TERM "$QPID"; wait "$QPID" 2>/dev/null || true; sed 's/^quilvexctl proxy: /    /' "$WORK/q.err"; }

# wrk's latency figures in milliseconds.
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}'; }
declare -A RPS P50 P99 ERRS
run_wrk() { # name url
  local out; out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -H 'Host: svc.test' "$2")
  RPS[$1]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P50[$1]=$(awk '$1=="50%" {print $2}' <<<"$out" | to_ms)
  P99[$1]=$(awk '$1=="99%" {print $2}' <<<"$out" | to_ms)
  ERRS[$1]=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")
  printf '%-18s %10s req/s  p50 %8s ms  p99 %8s ms  %s\n' "$1" "${RPS[$1]}" "${P50[$1]}" "${P99[$1]}" "${ERRS[$1]}"
}

echo "== throughput and latency: $CONNS connections, $THREADS wrk threads, ${DURATION}s each, 1 KiB page"
run_wrk direct "https://127.0.0.1:$ORIGIN/"
run_wrk nginx "http://127.0.0.1:$NGXPROXY/"
run_wrk nginx-noreuse "http://127.0.0.1:$NGXPROXY_NR/"
start_quilvex --cached-ip 127.0.0.1 --vpn-up; run_wrk quilvex "http://127.0.0.1:$QPORT/"; stop_quilvex
start_quilvex --cached-ip 127.0.0.1 --vpn-up --no-session-resumption; run_wrk quilvex-noreuse "http://127.0.0.1:$QPORT/"; stop_quilvex
start_quilvex --cached-ip 127.0.0.1; run_wrk quilvex-preflight "http://127.0.0.1:$QPORT/"; stop_quilvex

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "== ratios (quilvex / other): requests per second, p50, p99 (latency below 1.00 is better)"
for other in nginx nginx-noreuse direct; do
  printf 'quilvex vs %-14s rps %s  p50 %s  p99 %s\n' "$other" "$(ratio "${RPS[quilvex]}" "${RPS[$other]}")" \
    "$(ratio "${P50[quilvex]}" "${P50[$other]}")" "$(ratio "${P99[quilvex]}" "${P99[$other]}")"
done
printf 'quilvex-noreuse vs nginx-noreuse rps %s  p50 %s  p99 %s\n' \
  "$(ratio "${RPS[quilvex-noreuse]}" "${RPS[nginx-noreuse]}")" \
  "$(ratio "${P50[quilvex-noreuse]}" "${P50[nginx-noreuse]}")" "$(ratio "${P99[quilvex-noreuse]}" "${P99[nginx-noreuse]}")"
printf 'nginx session reuse gain: %sx;  quilvex session resumption gain: %sx\n' \
  "$(ratio "${RPS[nginx]}" "${RPS[nginx-noreuse]}")" "$(ratio "${RPS[quilvex]}" "${RPS[quilvex-noreuse]}")"

# --- load: 20,000 requests from 100 concurrent connections, twice ---
cat > "$WORK/count.lua" <<'EOF'
-- Each thread stops after its share of responses; non-200 answers are counted.
local limit = tonumber(os.getenv("PER_THREAD") or "10000")
got, bad = 0, 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body)
  got = got + 1
  if status ~= 200 then bad = bad + 1 end
  if got >= limit then wrk.thread:stop() end
end
function done(summary, latency, requests)
  local total, wrong = 0, 0
  for _, t in ipairs(threads) do total = total + t:get("got"); wrong = wrong + t:get("bad") end
  io.write(string.format("responses %d  non-200 %d  socket errors %d\n", total, wrong,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
EOF
fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2 " kB"}' "/proc/$1/status"; }
echo
echo "== load: 20,000 requests, 100 concurrent connections, through the proxy to nginx"
start_quilvex --cached-ip 127.0.0.1 --vpn-up
curl -s -o /dev/null -H 'Host: svc.test' "http://127.0.0.1:$QPORT/" || true
sleep 0.5
echo "before:        fds $(fds "$QPID")  rss $(rss "$QPID")"
for round in 1 2; do
  PER_THREAD=$((20000 / THREADS)) wrk -t"$THREADS" -c"$CONNS" -d120s --timeout 10s -s "$WORK/count.lua" -H 'Host: svc.test' \
    "http://127.0.0.1:$QPORT/" | grep -E '^responses'
  sleep 1
  echo "after round $round: fds $(fds "$QPID")  rss $(rss "$QPID")  alive $(kill -0 "$QPID" && echo yes || echo NO)"
done
stop_quilvex
