#!/usr/bin/env bash
# The tunnel's figures in one run, side by side (needs root for the network namespaces):
#   - iperf3 TCP throughput through the tunnel between two namespaces, and over the same veth
#     without the tunnel;
#   - ping round-trip time (p50, p99) with and without the tunnel, and the difference;
#   - the initiating side's peak resident size under load (the provider's loop: here the same
#     library in `quilvexctl tunnel serve`, which needs no client or secret store);
#   - when built, the engine's Google Benchmark program: OpenSSL's one-core ChaCha20-Poly1305
#     rate on 1,424-byte records and the handshakes a responder completes per second.
# Release build of quilvexctl (and of bench_tunnel_engine with -DQUILVEX_BENCH=ON):
#   QUILVEX_BUILD_TYPE=Release ./scripts/build.sh build-rel -DQUILVEX_BENCH=ON -DQUILVEX_TESTS=OFF
#   bench/tunnel/run.sh build-rel [SECONDS]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-10}
ctl="$build/quilvex.app/Contents/MacOS/quilvexctl"
[ -x "$ctl" ] || { echo "no $ctl: build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip iperf3 ping; do command -v $tool >/dev/null || { echo "$tool missing (scripts/install-deps.sh)" >&2; exit 1; }; done

tag=$$
a=qvxba$tag b=qvxbb$tag va=qba$tag vb=qbb$tag
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
ip netns exec "$b" "$ctl" tunnel serve "$work/b.conf" > "$work/b.out" 2>&1 & pids+=($!)
sleep 0.5
ip netns exec "$a" "$ctl" tunnel serve "$work/a.conf" > "$work/a.out" 2>&1 & pids+=($!)
apid=$!
for _ in $(seq 50); do ip netns exec "$a" ping -c1 -W1 10.78.0.1 >/dev/null 2>&1 && break; sleep 0.2; done

throughput() {  # host -> Mbit/s of the receiver
  ip netns exec "$b" iperf3 -s -1 >/dev/null 2>&1 & local s=$!
  sleep 0.3
  ip netns exec "$a" iperf3 -c "$1" -t "$seconds" -f m 2>/dev/null | awk '/receiver/ {print $(NF-2)}'
  wait $s 2>/dev/null || true
}
rtts() {  # host -> "p50 p99" in microseconds over 1000 pings
  ip netns exec "$a" ping -c 1000 -i 0.002 -q -W 1 "$1" >/dev/null 2>&1 || true
  ip netns exec "$a" ping -c 1000 -i 0.002 "$1" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -n |
    awk '{v[NR]=$1} END {if (NR==0) {print "- -"; exit} printf "%.0f %.0f\n", v[int(NR*0.5)+(NR%2)]*1000, v[int(NR*0.99)]*1000}'
}

veth_mbit=$(throughput 192.168.78.1)
tunnel_mbit=$(throughput 10.78.0.1 & sleep $((seconds / 2)); grep VmRSS /proc/$apid/status | awk '{print $2}' > "$work/rss"; wait)
rss_kb=$(grep VmHWM /proc/$apid/status | awk '{print $2}')
read -r veth_p50 veth_p99 < <(rtts 192.168.78.1)
read -r tun_p50 tun_p99 < <(rtts 10.78.0.1)

echo "tunnel benchmark, $(nproc) cores, $(date -u +%FT%TZ)"
printf '%-40s %10s\n' "iperf3 TCP over the veth (Mbit/s)" "$veth_mbit"
printf '%-40s %10s\n' "iperf3 TCP through the tunnel (Mbit/s)" "$tunnel_mbit"
printf '%-40s %10s\n' "ping RTT veth p50 / p99 (us)" "$veth_p50 / $veth_p99"
printf '%-40s %10s\n' "ping RTT tunnel p50 / p99 (us)" "$tun_p50 / $tun_p99"
printf '%-40s %10s\n' "added by the tunnel p50 / p99 (us)" "$((tun_p50 - veth_p50)) / $((tun_p99 - veth_p99))"
printf '%-40s %10s\n' "initiator RSS under load / peak (MB)" "$(( $(cat "$work/rss") / 1024 )) / $((rss_kb / 1024))"

engine="$build/bench/tunnel/bench_tunnel_engine"
if [ -x "$engine" ]; then
  echo
  echo "engine and OpenSSL on one core (bench_tunnel_engine):"
  taskset -c 0 "$engine" --benchmark_counters_tabular=true 2>/dev/null || "$engine"
else
  echo "(bench_tunnel_engine not built: configure with -DQUILVEX_BENCH=ON for the OpenSSL rate and handshakes/s)"
fi
