#!/usr/bin/env bash
# The tunnel's figures in one run, side by side (needs root for the network namespaces):
#   - iperf3 TCP throughput through the tunnel between two namespaces, and over the same veth
#     without the tunnel;
#   - ping round-trip time (p50, p99) with and without the tunnel, and the difference;
#   - the CPU both tunnel ends spend per gigabyte carried (user and system time of the two
#     processes over the iperf3 transfer, per 10^9 bytes received), beside its floor: the
#     engine's own seal and open of a gigabyte on one core (BM_EngineTransport), and their
#     ratio. Unlike the throughput, it does not depend on how the machine schedules the four
#     programs on its cores;
#   - the initiating side's peak resident size under load (the provider's loop: here the same
#     library in `quilvexctl tunnel serve`, which needs no client or secret store);
#   - when built, the engine's Google Benchmark program: OpenSSL's one-core ChaCha20-Poly1305
#     rate on 1,424-byte records and the handshakes a responder completes per second.
# Release build of quilvexctl (and of bench_tunnel_engine with -DQUILVEX_BENCH=ON):
#   QUILVEX_BUILD_TYPE=Release ./scripts/build.sh build-rel -DQUILVEX_BENCH=ON -DQUILVEX_TESTS=OFF
#   bench/tunnel/run.sh build-rel [SECONDS] [BASELINE_BUILD_DIR]
# With a baseline (another build's folder, e.g. of the commit before a change), its tunnel is
# measured in the same namespaces right after, and the two are shown side by side with the
# load average: other work on the machine moves the figures, the ratio much less.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS] [BASELINE_BUILD_DIR]}
seconds=${2:-10}
baseline=${3:-}
ctl="$build/quilvex.app/Contents/MacOS/quilvexctl"
[ -x "$ctl" ] || { echo "no $ctl: build first" >&2; exit 1; }
if [ -n "$baseline" ]; then
  basectl="$baseline/quilvex.app/Contents/MacOS/quilvexctl"
  [ -x "$basectl" ] || { echo "no $basectl" >&2; exit 1; }
fi
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip iperf3 ping; do command -v $tool >/dev/null || { echo "$tool missing (scripts/install-deps.sh)" >&2; exit 1; }; done

tag=$$
a=qvxba$tag b=qvxbb$tag va=qba$tag vb=qbb$tag
work=$(mktemp -d)
pids=()
stop_tunnel() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
cleanup() {
  stop_tunnel
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"; ip netns add "$b"
ip link add "$va" netns "$a" type veth peer name "$vb" netns "$b"
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip -n "$a" addr add 192.168.78.2/24 dev "$va"; ip -n "$a" link set "$va" up
ip -n "$b" addr add 192.168.78.1/24 dev "$vb"; ip -n "$b" link set "$vb" up

ka=$("$ctl" key genkey); kb=$("$ctl" key genkey)
pa=$(echo "$ka" | "$ctl" key pubkey); pb=$(echo "$kb" | "$ctl" key pubkey)
cat > "$work/b.conf" <<CONF
[Interface]
PrivateKey = $kb
ListenPort = 51821
Address = 10.78.0.1/32
[Peer]
PublicKey = $pa
AllowedIPs = 10.78.0.2/32
CONF
cat > "$work/a.conf" <<CONF
[Interface]
PrivateKey = $ka
Address = 10.78.0.2/32
[Peer]
PublicKey = $pb
AllowedIPs = 10.78.0.0/24
Endpoint = 192.168.78.1:51821
PersistentKeepalive = 25
CONF
chmod 600 "$work"/*.conf

throughput() {  # host -> "Mbit/s bytes" of the receiver
  ip netns exec "$b" iperf3 -s -1 >/dev/null 2>&1 & local s=$!
  sleep 0.3
  ip netns exec "$a" iperf3 -c "$1" -t "$seconds" -J 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["end"]["sum_received"]; print("%.0f %d" % (r["bits_per_second"]/1e6, r["bytes"]))'
  wait $s 2>/dev/null || true
}
cpu_ticks() {  # pid... -> user + system clock ticks of those processes, summed
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
rtts() {  # host [pin prefix] -> "p50 p99" in microseconds over 1000 pings
  ip netns exec "$a" ${2:-} ping -c 1000 -i 0.002 -q -W 1 "$1" >/dev/null 2>&1 || true
  ip netns exec "$a" ${2:-} ping -c 1000 -i 0.002 "$1" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n |
    awk '{v[NR]=$1} END {if (NR==0) {print "- -"; exit} printf "%.0f %.0f\n", v[int(NR*0.5)+(NR%2)]*1000, v[int(NR*0.99)]*1000}'
}

# The tunnel of one quilvexctl between the namespaces; prints "Mbit/s p50 p99 rss peak p50 p99",
# the last two with both tunnel ends and ping on one core: each hop of a ping wakes the next
# program, and a wake-up on another core can cost more than the tunnel's own work (in a virtual
# machine it passes through the hypervisor). On one core the difference shows what the tunnel
# itself adds; the machine's own price of a wake-up is printed beside it.
measure_tunnel() {
  local c=$1
  ip netns exec "$b" "$c" tunnel serve "$work/b.conf" > "$work/b.out" 2>&1 & pids+=($!)
  sleep 0.5
  ip netns exec "$a" "$c" tunnel serve "$work/a.conf" > "$work/a.out" 2>&1 & pids+=($!)
  local apid=$!
  local bpid=${pids[-2]}
  for _ in $(seq 50); do ip netns exec "$a" ping -c1 -W1 10.78.0.1 >/dev/null 2>&1 && break; sleep 0.2; done
  local mbit bytes before after
  before=$(cpu_ticks "$apid" "$bpid")
  read -r mbit bytes < <(throughput 10.78.0.1 & sleep $((seconds / 2)); grep VmRSS /proc/$apid/status | awk '{print $2}' > "$work/rss"; wait)
  after=$(cpu_ticks "$apid" "$bpid")
  local cpu_gb
  cpu_gb=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v b="$bytes" 'BEGIN { printf "%.2f", (b > 0 ? t / hz / (b / 1e9) : 0) }')
  local peak
  peak=$(grep VmHWM /proc/$apid/status | awk '{print $2}')
  local p50 p99
  read -r p50 p99 < <(rtts 10.78.0.1)
  local one50 one99
  taskset -pc 0 "$apid" >/dev/null && taskset -pc 0 "$bpid" >/dev/null
  read -r one50 one99 < <(rtts 10.78.0.1 "taskset -c 0")
  stop_tunnel
  echo "$mbit $p50 $p99 $(( $(cat "$work/rss") / 1024 )) $((peak / 1024)) $one50 $one99 $cpu_gb"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The machine's own price of a wake-up (two threads passing a byte through pipes, on two cores
# and on one): a ping through the tunnel pays one at each hop.
wake=$("$build/bench/tunnel/wake_cost" 2>/dev/null | sed -n 's/two cores: \(.*\) us, one core: \(.*\) us/\1 \/ \2/p')
read -r veth_mbit _ < <(throughput 192.168.78.1)
read -r veth_p50 veth_p99 < <(rtts 192.168.78.1)
read -r one_veth50 one_veth99 < <(rtts 192.168.78.1 "taskset -c 0")
read -r t_mbit t_p50 t_p99 t_rss t_peak t_one50 t_one99 t_cpu < <(measure_tunnel "$ctl")
if [ -n "$baseline" ]; then
  read -r b_mbit b_p50 b_p99 b_rss b_peak b_one50 b_one99 b_cpu < <(measure_tunnel "$basectl")
fi

echo "tunnel benchmark, $(nproc) cores, $(date -u +%FT%TZ), load average $load_before .. $(cut -d' ' -f1-3 /proc/loadavg)"
row() { if [ -n "$baseline" ]; then printf '%-40s %14s %14s\n' "$1" "$2" "$3"; else printf '%-40s %14s\n' "$1" "$2"; fi; }
row "" "$build" "$baseline"
row "iperf3 TCP over the veth (Mbit/s)" "$veth_mbit" "$veth_mbit"
row "iperf3 TCP through the tunnel (Mbit/s)" "$t_mbit" "${b_mbit:-}"
row "ping RTT veth p50 / p99 (us)" "$veth_p50 / $veth_p99" "$veth_p50 / $veth_p99"
row "ping RTT tunnel p50 / p99 (us)" "$t_p50 / $t_p99" "${b_p50:-} / ${b_p99:-}"
row "added by the tunnel p50 / p99 (us)" "$((t_p50 - veth_p50)) / $((t_p99 - veth_p99))" \
  "$([ -n "$baseline" ] && echo "$((b_p50 - veth_p50)) / $((b_p99 - veth_p99))")"
row "one core: ping RTT veth p50 / p99 (us)" "$one_veth50 / $one_veth99" "$one_veth50 / $one_veth99"
row "one core: added by the tunnel (us)" "$((t_one50 - one_veth50)) / $((t_one99 - one_veth99))" \
  "$([ -n "$baseline" ] && echo "$((b_one50 - one_veth50)) / $((b_one99 - one_veth99))")"
row "pipe round trip, two cores / one (us)" "${wake:--}" "${wake:--}"
row "CPU of both ends per GB carried (s)" "$t_cpu" "${b_cpu:-}"
row "initiator RSS under load / peak (MB)" "$t_rss / $t_peak" "${b_rss:-} / ${b_peak:-}"
if [ -n "$baseline" ]; then
  awk -v t="$t_mbit" -v b="$b_mbit" 'BEGIN { if (b > 0) printf "%-40s %14.2f\n", "throughput ratio (build / baseline)", t / b }'
fi

engine="$build/bench/tunnel/bench_tunnel_engine"
if [ -x "$engine" ]; then
  echo
  echo "engine and OpenSSL on one core (bench_tunnel_engine):"
  taskset -c 0 "$engine" --benchmark_counters_tabular=true 2>/dev/null | tee "$work/engine.txt" || "$engine"
  # Google Benchmark's bytes/s are binary (1 G = 2^30 bytes); iperf3's Mbit/s are decimal. The
  # ratio goes through the time per 1,424-byte record instead.
  echo
  # The floor: the engine sealing and opening a gigabyte of 1,424-byte packets on one core, in
  # CPU time like the tunnel's figure (the wall time counts other programs' turns on the core).
  awk -v t="$t_cpu" -v b="${b_cpu:-}" '$1 == "BM_EngineTransport/1424" && $4 > 0 {
    floor = $4 / 1424
    printf "%-40s %8.2f s, tunnel %.2f x", "engine seal + open of 1 GB, one core", floor, t / floor
    if (b != "") printf ", baseline %.2f x", b / floor
    printf "\n" }' "$work/engine.txt"
  for variant in plain cleared; do
    awk -v v="$variant" -v t="$t_mbit" '$1 == "BM_OpenSslChaChaPoly/" v "/1424" && $2 > 0 {
      gbit = 1424 * 8 / $2
      printf "%-40s %8.2f Gbit/s, tunnel %.2f x\n", "OpenSSL one-core rate (" v ")", gbit, t / 1000 / gbit }' "$work/engine.txt"
  done
else
  echo "(bench_tunnel_engine not built: configure with -DQUILVEX_BENCH=ON for the OpenSSL rate and handshakes/s)"
fi
