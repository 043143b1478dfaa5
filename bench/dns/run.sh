#!/usr/bin/env bash
# Side-by-side load on loopback: the same concurrent A queries
#   1. straight to dnsdist's plain DNS port (UDP),
#   2. straight to dnsdist's DoH endpoint with the resolver's DoH client (connections reused),
#   3. through the local DNS server (LocalDNSProxy in a process of its own) to the same endpoint,
#      from one socket with all the queries in flight (a system resolver in front of us is one
#      busy sender), and again from 4 sockets sharing them,
#   4. the DoH client with a new connection and TLS handshake per query (what reuse saves),
#   5. one ordinary sender (one query at a time) through the local server while another
#      socket floods it with random names, and the same sender without the flood.
# Prints one JSON line per run and the ratios of 3 to 2 and to 1.
#   bench/dns/run.sh [BUILD_DIR] [CONCURRENCY] [SECONDS_PER_RUN] [ROUNDS] [BASELINE_BUILD_DIR]
# BUILD_DIR: a Release build configured with -DQUILVEX_BENCH=ON (default build-rel, as in the README).
# With a baseline (another build's folder, e.g. of the commit before a change), its local server
# runs beside this one and takes its turn in every round ("base"), so a change is measured
# against the build before it in the same run.
set -euo pipefail
build=$(realpath "${1:-$(dirname "$0")/../../build-rel}")
conc=${2:-16}
secs=${3:-3}
rounds=${4:-5}
baseline=${5:-}
load=$build/bench/dns/dns_load
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=doh -keyout server.key \
  -out server.csr 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > ext
openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile ext \
  -out server.pem 2>/dev/null

dnsport=$(freeport); dohport=$(freeport)
cat > dnsdist.conf <<CONF
setSecurityPollSuffix('')
setLocal('127.0.0.1:$dnsport')
addDOHLocal('127.0.0.1:$dohport', '$tmp/server.pem', '$tmp/server.key', '/dns-query')
addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.10'}, {ttl=300}))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
CONF
dnsdist --supervised --disable-syslog -C dnsdist.conf > dnsdist.log 2>&1 &
pids+=($!)
url="https://127.0.0.1:$dohport/dns-query"
for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$dohport) 2>/dev/null && break; sleep 0.05; done

coproc SERVE { exec "$load" serve --doh-url "$url" --ca-file ca.pem; }
pids+=($SERVE_PID)
read -r line <&"${SERVE[0]}"
localport=${line##*:}
modes="plain direct local local4"
if [ -n "$baseline" ]; then
  # Bash keeps one coprocess at a time: this server's port comes through a file.
  "$(realpath "$baseline")/bench/dns/dns_load" serve --doh-url "$url" --ca-file ca.pem > base.out &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening base.out 2>/dev/null && break; sleep 0.05; done
  line=$(grep listening base.out)
  baseport=${line##*:}
  "$load" udp --port "$baseport" --concurrency "$conc" --seconds 1 >/dev/null  # warm-up
  modes="$modes base"
fi

"$load" udp --port "$dnsport" --concurrency "$conc" --seconds 1 >/dev/null   # warm-up
"$load" udp --port "$localport" --concurrency "$conc" --seconds 1 >/dev/null  # warm-up
# The machine's speed drifts during a run (other guests on the host) by more than the
# differences measured, so the three main modes take turns for $rounds rounds; each ratio is
# taken within a round and the medians are reported.
: > runs.jsonl
for round in $(seq "$rounds"); do
  for mode in $modes; do
    case $mode in
      plain) out=$("$load" udp --port "$dnsport" --concurrency "$conc" --seconds "$secs") ;;
      direct) out=$("$load" doh --doh-url "$url" --ca-file ca.pem --concurrency "$conc" --seconds "$secs") ;;
      local) out=$("$load" udp --port "$localport" --concurrency "$conc" --seconds "$secs") ;;
      local4) out=$("$load" udp --port "$localport" --concurrency "$conc" --senders 4 --seconds "$secs") ;;
      base) out=$("$load" udp --port "$baseport" --concurrency "$conc" --seconds "$secs") ;;
    esac
    printf '{"round":%d,"run":"%s",%s\n' "$round" "$mode" "${out#\{}" | tee -a runs.jsonl
  done
done
# The flood: the ordinary sender starts once the flood runs and ends before it does.
quiet=$("$load" udp --port "$localport" --concurrency 1 --seconds "$secs")
"$load" flood --port "$localport" --seconds "$((secs + 2))" > flood.json &
sleep 1
flooded=$("$load" udp --port "$localport" --concurrency 1 --seconds "$secs")
wait $!
printf '{"run":"ordinary, no flood",%s\n{"run":"ordinary, flooded",%s\n' "${quiet#\{}" "${flooded#\{}"
cat flood.json
direct11=$("$load" doh --http1.1 --doh-url "$url" --ca-file ca.pem --concurrency "$conc" --seconds "$secs")
fresh=$("$load" doh --fresh --http1.1 --doh-url "$url" --ca-file ca.pem --concurrency "$conc" --seconds "$secs")
printf '%s\n' "$direct11" "$fresh"
python3 - runs.jsonl "$fresh" "$direct11" "$quiet" "$flooded" <<'PY'
import json, statistics as st, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
f, d11 = json.loads(sys.argv[2]), json.loads(sys.argv[3])
quiet, flooded = json.loads(sys.argv[4]), json.loads(sys.argv[5])
by = {}
for r in rows: by.setdefault(r["round"], {})[r["run"]] = r
def med(a, b, key):
    return st.median(by[k][a][key] / by[k][b][key] for k in by)
pairs = [("local", "direct"), ("local4", "direct"), ("local", "plain")]
if "base" in by[1]: pairs += [("base", "direct"), ("local", "base")]
for a, b in pairs:
    print(f"{a}/{b}: qps {med(a, b, 'qps'):.2f}, p50 {med(a, b, 'p50_us'):.2f}, p99 {med(a, b, 'p99_us'):.2f}"
          f"   (medians of {len(by)} rounds)")
print(f"fresh/reused (HTTP/1.1): qps {f['qps']/d11['qps']:.2f}, p50 {f['p50_us']/d11['p50_us']:.2f}")
for label, r in [("ordinary sender, no flood", quiet), ("ordinary sender, flooded", flooded)]:
    print(f"{label}: p50 {r['p50_us']/1000:.2f} ms, p99 {r['p99_us']/1000:.2f} ms, "
          f"{r['queries']} answered, {r['errors']} timed out")
PY
