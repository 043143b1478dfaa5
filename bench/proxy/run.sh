#!/usr/bin/env bash
# Throughput and latency of the local HTTPS proxy, all in one run on loopback:
#   direct   wrk -> nginx over TLS (keep-alive: one handshake per wrk connection)
#   nginx-keepalive  wrk -> nginx as a plain-HTTP-in, TLS-out proxy with upstream keep-alive
#            (idle origin connections kept and reused): the anchor for the proxy as it is now
#   quilvex  wrk -> quilvexctl proxy serve -> nginx (origin connections kept and reused, as many
#            as demand keeps in use, up to the default ceiling)
#   quilvex-bound8  the same with a fixed bound of 8 kept connections (--pool-size 8: the
#            default before the pool followed demand)
#   quilvex-pool64  the same keeping up to 64 idle origin connections, as nginx-keepalive does
#   nginx    nginx as that proxy without upstream keep-alive (a new origin connection per
#            request, nginx's default TLS session reuse towards the origin)
#   quilvex-newconn  the proxy with --no-origin-reuse: a new origin connection per request, TLS
#            session resumption towards the origin (the proxy before origin connections were kept)
#   nginx-noreuse  nginx without keep-alive and with proxy_ssl_session_reuse off (what a full
#            handshake costs)
#   quilvex-noreuse  the proxy with neither kept connections nor session resumption
#   quilvex-preflight  the service host through the cached address with the VPN down (the
#            preflight outcome is kept, so this is the kept-connection path once warm)
# Each variant also reports the CPU time its proxy spent per request (user and system, nginx
# workers or the quilvex process): less swayed by the machine's load than requests per second.
# QUILVEX_PROXY_VARIANTS (a list of the names above) runs only those; QUILVEX_PROXY_NO_LOAD_CHECK=1
# leaves out the load check.
# Then the load check: 20,000 requests from 100 concurrent connections through the proxy, with
# its descriptors and resident memory before, after, and after a second round.
#
#   bench/proxy/run.sh [QUILVEXCTL] [SECONDS_PER_RUN] [ROUNDS]
# QUILVEXCTL: a Release build (no sanitizers) of quilvexctl, or of the slim
# quilvexctl_proxy_bench this folder builds (see CMakeLists.txt here).
set -euo pipefail
cd "$(dirname "$0")/../.."
TOOL=${1:-build-rel/bench/proxy/quilvexctl_proxy_bench}
DURATION=${2:-5}
ROUNDS=${3:-4}
CONNS=100
THREADS=2
[ -x "$TOOL" ] || { echo "no quilvexctl at $TOOL" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

source bench/proxy/common.sh
make_certs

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
proxy_conf() { # port reuse pidname [keepalive]
  local pool="" http11=""
  # Upstream keep-alive: idle origin connections kept and reused, as the proxy now does.
  if [ -n "${4:-}" ]; then pool="keepalive 32;"; http11='proxy_http_version 1.1; proxy_set_header Connection "";'; fi
cat <<EOF
$common
pid $WORK/$3.pid;
http { $temps
  upstream svc.test { server 127.0.0.1:$ORIGIN; $pool }
  server { listen 127.0.0.1:$1 backlog=256;
    location / { proxy_pass https://svc.test; proxy_ssl_server_name on; proxy_ssl_name svc.test; $http11
                 proxy_ssl_verify on; proxy_ssl_trusted_certificate $WORK/ca.pem; proxy_ssl_session_reuse $2; } } }
EOF
}
NGXPROXY_KA=$(free_port)
proxy_conf "$NGXPROXY" on nginxproxy > "$WORK/nginxproxy.conf"
proxy_conf "$NGXPROXY_NR" off nginxproxy-nr > "$WORK/nginxproxy-nr.conf"
proxy_conf "$NGXPROXY_KA" on nginxproxy-ka keepalive > "$WORK/nginxproxy-ka.conf"
declare -A NGX_PID
for c in origin nginxproxy nginxproxy-nr nginxproxy-ka; do
  /usr/sbin/nginx -p "$WORK/" -c "$WORK/$c.conf" -e "$WORK/error.log" & PIDS+=($!); NGX_PID[$c]=$!
done
wait_port "$ORIGIN"; wait_port "$NGXPROXY"; wait_port "$NGXPROXY_NR"; wait_port "$NGXPROXY_KA"

# wrk's latency figures in milliseconds.
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}'; }
# CPU time (user and system, in clock ticks) of a process and its children: the proxy under test.
cpu_ticks() { local t=0 p; for p in $1 $(pgrep -P "$1" || true); do
  t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$t"; }
TICK=$(getconf CLK_TCK)
# One wrk run; appends "round rps p50 p99 cpu-us-per-request errors" to $WORK/<name>.runs. The CPU
# the proxy spent per request varies less with the machine's load than requests per second do.
run_wrk() { # name url round
  local pid=${VPID[$1]:-} before=0 out
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -H 'Host: svc.test' "$2")
  local n; n=$(awk '/requests in/ {print $1}' <<<"$out")
  local cpu=0; [ -n "$pid" ] && [ "${n:-0}" -gt 0 ] && cpu=$(( ($(cpu_ticks "$pid") - before) * 1000000 / TICK / n ))
  printf '%s %s %s %s %s %s\n' "$3" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out" | to_ms)" "$(awk '$1=="99%" {print $2}' <<<"$out" | to_ms)" "$cpu" \
    "$(awk '/Socket errors|Non-2xx/ {printf "[%s] ", $0}' <<<"$out")" >> "$WORK/$1.runs"
}

# The machine's speed drifts over a run (other guests on the host), by more than the
# differences measured here. So the variants take turns, round after round, each ratio is
# taken within a round, and the medians are reported.
start_quilvex quilvex --cached-ip 127.0.0.1 --vpn-up; QV_PID=$QPID; QV_PORT=$QPORT
start_quilvex quilvex-noreuse --cached-ip 127.0.0.1 --vpn-up --no-session-resumption --no-origin-reuse; QN_PID=$QPID; QN_PORT=$QPORT
start_quilvex quilvex-preflight --cached-ip 127.0.0.1; QP_PID=$QPID; QP_PORT=$QPORT
start_quilvex quilvex-newconn --cached-ip 127.0.0.1 --vpn-up --no-origin-reuse; QC_PID=$QPID; QC_PORT=$QPORT
# As many idle origin connections as nginx-keepalive keeps (32 for each of its 2 workers).
start_quilvex quilvex-pool64 --cached-ip 127.0.0.1 --vpn-up --pool-size 64; Q64_PID=$QPID; Q64_PORT=$QPORT
start_quilvex quilvex-bound8 --cached-ip 127.0.0.1 --vpn-up --pool-size 8; Q8_PID=$QPID; Q8_PORT=$QPORT
declare -A URL=(
  [direct]="https://127.0.0.1:$ORIGIN/" [nginx]="http://127.0.0.1:$NGXPROXY/"
  [nginx-noreuse]="http://127.0.0.1:$NGXPROXY_NR/" [nginx-keepalive]="http://127.0.0.1:$NGXPROXY_KA/"
  [quilvex]="http://127.0.0.1:$QV_PORT/" [quilvex-newconn]="http://127.0.0.1:$QC_PORT/"
  [quilvex-pool64]="http://127.0.0.1:$Q64_PORT/" [quilvex-bound8]="http://127.0.0.1:$Q8_PORT/"
  [quilvex-noreuse]="http://127.0.0.1:$QN_PORT/" [quilvex-preflight]="http://127.0.0.1:$QP_PORT/")
# The process whose CPU time each variant counts (direct: none, wrk talks to the origin itself).
declare -A VPID=(
  [nginx]=${NGX_PID[nginxproxy]} [nginx-noreuse]=${NGX_PID[nginxproxy-nr]} [nginx-keepalive]=${NGX_PID[nginxproxy-ka]}
  [quilvex]=$QV_PID [quilvex-newconn]=$QC_PID [quilvex-pool64]=$Q64_PID [quilvex-bound8]=$Q8_PID
  [quilvex-noreuse]=$QN_PID [quilvex-preflight]=$QP_PID)
VARIANTS=${QUILVEX_PROXY_VARIANTS:-"direct nginx-keepalive quilvex quilvex-bound8 quilvex-pool64 nginx quilvex-newconn nginx-noreuse quilvex-noreuse quilvex-preflight"}
echo "== throughput and latency: $CONNS connections, $THREADS wrk threads, 1 KiB page, $ROUNDS rounds of ${DURATION}s per variant"
for round in $(seq "$ROUNDS"); do
  for v in $VARIANTS; do run_wrk "$v" "${URL[$v]}" "$round"; done
done
stop_quilvex "$QV_PID" quilvex; stop_quilvex "$QN_PID" quilvex-noreuse; stop_quilvex "$QP_PID" quilvex-preflight
stop_quilvex "$QC_PID" quilvex-newconn; stop_quilvex "$Q64_PID" quilvex-pool64; stop_quilvex "$Q8_PID" quilvex-bound8

python3 - "$WORK" $VARIANTS <<'PY'
import statistics as st, sys
work, variants = sys.argv[1], sys.argv[2:]
runs = {}
for v in variants:
    rows = [l.split(None, 5) for l in open(f"{work}/{v}.runs")]
    runs[v] = {int(r[0]): (float(r[1]), float(r[2]), float(r[3]), float(r[4]), r[5].strip() if len(r) > 5 else "")
               for r in rows}
print(f"{'variant':18} {'req/s':>10} {'p50 ms':>9} {'p99 ms':>9} {'CPU us/req':>10}   (medians; every round below)")
for v in variants:
    rs = runs[v].values()
    med = [st.median(x[i] for x in rs) for i in range(4)]
    errs = " ".join(sorted({x[4] for x in rs if x[4]}))
    print(f"{v:18} {med[0]:10.0f} {med[1]:9.2f} {med[2]:9.2f} {med[3]:10.0f}   " +
          " ".join(f"{x[0]:.0f}" for x in rs) + (f"  {errs}" if errs else ""))
print()
print("== ratios (quilvex / other), median of the per-round ratios: req/s, p50, p99, the proxy's CPU per request "
      "(latency and CPU below 1.00 is better)")
def ratio(a, b):
    common = sorted(set(runs[a]) & set(runs[b]))
    return [st.median(runs[a][r][i] / runs[b][r][i] if runs[b][r][i] else 0 for r in common) for i in range(4)]
for a, b in [("quilvex", "nginx-keepalive"), ("quilvex-bound8", "nginx-keepalive"), ("quilvex-pool64", "nginx-keepalive"),
             ("quilvex", "direct"), ("quilvex-newconn", "nginx"), ("quilvex-noreuse", "nginx-noreuse")]:
    if a not in runs or b not in runs: continue
    r = ratio(a, b)
    print(f"{a} vs {b:14} rps {r[0]:.2f}  p50 {r[1]:.2f}  p99 {r[2]:.2f}" + (f"  cpu/req {r[3]:.2f}" if r[3] else ""))
if all(v in runs for v in ("nginx", "nginx-noreuse", "quilvex", "quilvex-newconn", "quilvex-noreuse")):
    print(f"nginx session reuse gain: {ratio('nginx', 'nginx-noreuse')[0]:.2f}x;  "
          f"quilvex session resumption gain: {ratio('quilvex-newconn', 'quilvex-noreuse')[0]:.2f}x;  "
          f"quilvex connection reuse gain: {ratio('quilvex', 'quilvex-newconn')[0]:.2f}x")
PY

[ -n "${QUILVEX_PROXY_NO_LOAD_CHECK:-}" ] && exit 0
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
start_quilvex load --cached-ip 127.0.0.1 --vpn-up
curl -s -o /dev/null -H 'Host: svc.test' "http://127.0.0.1:$QPORT/" || true
sleep 0.5
echo "before:        fds $(fds "$QPID")  rss $(rss "$QPID")"
for round in 1 2; do
  PER_THREAD=$((20000 / THREADS)) wrk -t"$THREADS" -c"$CONNS" -d120s --timeout 10s -s "$WORK/count.lua" -H 'Host: svc.test' \
    "http://127.0.0.1:$QPORT/" | grep -E '^responses'
  sleep 1
  echo "after round $round: fds $(fds "$QPID")  rss $(rss "$QPID")  alive $(kill -0 "$QPID" && echo yes || echo NO)"
done
stop_quilvex "$QPID" load
