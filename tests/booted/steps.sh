# Steps the booted tests share; sourced after testbed.sh. The peer namespace holds the tunnel
# peer (`quilvexctl tunnel serve`) and a DNS server answering on every address there, so a query
# shows by its source address whether it came through the tunnel (10.8.0.2) or around it.

fail() { echo "FAIL: $*" >&2; exit 1; }

tb_find_deb() {
  local deb
  deb=$(ls -t "$1"/quilvex_*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || fail "no package in $1 (the booted_package test makes it: scripts/package.sh $1)"
  echo "$deb"
}

tb_dump() {
  [ -n "$TB_WORK" ] || return 0
  echo "--- console" >&2; tail -n 40 "$TB_WORK/console.log" >&2 || true
  local f
  for f in "$TB_WORK"/*.out "$TB_WORK"/root/var/tmp/*.log; do [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 20 "$f" >&2; }; done
  echo "--- helper journal" >&2
  tb_in journalctl --no-pager -n 60 -u com.dravenholt.quilvex.network.service >&2 2>/dev/null || true
  return 0
}

# The machine's own network on eth0 and its DNS server (the peer's outside address), set the
# way each variant's system sets it.
step_network() {
  case $1 in
    nm)
      tb_in nmcli connection add type ethernet ifname eth0 con-name wired autoconnect yes \
        ipv4.method manual ipv4.addresses 10.77.0.1/24 ipv4.gateway 10.77.0.2 ipv4.dns 10.77.0.2 \
        ipv6.method manual ipv6.addresses fd77::1/64 >/dev/null
      tb_in nmcli --wait 20 connection up wired >/dev/null
      ;;
    resolved)
      tb_net_static
      tb_in resolvectl dns eth0 10.77.0.2
      tb_in resolvectl default-route eth0 true
      ;;
    resolvconf)
      tb_net_static
      echo "nameserver 10.77.0.2" | tb_in resolvconf -a eth0.inet
      ;;
    plain)
      tb_net_static
      tb_in rm -f /etc/resolv.conf
      printf 'nameserver 10.77.0.2\n' > "$TB_WORK/root/etc/resolv.conf"
      ;;
  esac
  tb_wait_for "the LAN's DNS answers" tb_in getent hosts lan.example.test
  step_settled
}

# eth0's IPv6 addresses come after their duplicate check: settled before anything is compared.
step_settled() {
  tb_wait_for "eth0's IPv6 settled" tb_in sh -c 'ip -6 addr show dev eth0 scope link | grep -q inet6 &&
    ip -6 addr show dev eth0 | grep -q fd77::1 && ! ip -6 addr show dev eth0 tentative | grep -q inet6'
}

step_install() {
  cp "$1" "$TB_WORK/root/var/tmp/quilvex.deb"
  tb_in dpkg -i /var/tmp/quilvex.deb >"$TB_WORK/dpkg.log" 2>&1 || { cat "$TB_WORK/dpkg.log"; fail "dpkg -i"; }
  # The test's users are allowed the tunnel by polkit, as an active local session would be.
  mkdir -p "$TB_WORK/root/etc/polkit-1/rules.d"
  cat > "$TB_WORK/root/etc/polkit-1/rules.d/50-quilvex-test.rules" <<'EOF'
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("com.dravenholt.quilvex.") == 0 && subject.user == "alice") return polkit.Result.YES;
});
EOF
  install -m 0755 "$src/scripts/with-session.sh" "$TB_WORK/root/usr/local/bin/with-session"
  # A package made from a sanitizer build (to look at a fault): leak checks off, since the
  # services' confinement leaves LeakSanitizer no way to stop their threads.
  if tb_in sh -c 'ldd /usr/lib/quilvex/quilvex.app/Contents/MacOS/quilvexctl | grep -q libasan'; then
    TB_SANITIZED=1
    local h
    for h in com.dravenholt.quilvex.network com.dravenholt.quilvex.updater; do
      mkdir -p "$TB_WORK/root/etc/systemd/system/$h.service.d"
      printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' > "$TB_WORK/root/etc/systemd/system/$h.service.d/asan.conf"
    done
    tb_in systemctl daemon-reload
  fi
}

tb_wait_for() {  # WHAT COMMAND...: up to 10 s
  local what=$1 i
  shift
  for i in $(seq 1 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what: not within 10 s"
}

step_peer() {
  local ctl=$1
  TB_SERVER_KEY=$("$ctl" key genkey)
  TB_CLIENT_KEY=$("$ctl" key genkey)
  local server_pub client_pub
  server_pub=$(echo "$TB_SERVER_KEY" | "$ctl" key pubkey)
  client_pub=$(echo "$TB_CLIENT_KEY" | "$ctl" key pubkey)
  TB_SERVER_PUB=$server_pub
  ip -n "$TB_PEER" route add default dev "$TB_PEER-o" 2>/dev/null || true
  tb_bg ip netns exec "$TB_PEER" python3 "$src/tests/network-helper/peer_dns.py" >"$TB_WORK/dns.out" 2>&1
  cat > "$TB_WORK/peer.conf" <<EOF
[Interface]
PrivateKey = $TB_SERVER_KEY
ListenPort = 51820
Address = 10.8.0.1/24, fd88::1/64

[Peer]
PublicKey = $client_pub
AllowedIPs = 10.8.0.2/32, fd88::2/128
EOF
  tb_bg ip netns exec "$TB_PEER" "$ctl" tunnel serve "$TB_WORK/peer.conf" >"$TB_WORK/peer.out" 2>&1
  tb_wait_for "the peer's DNS server" grep -q ready "$TB_WORK/dns.out"
  tb_wait_for "the tunnel peer" grep -q "interface: " "$TB_WORK/peer.out"
}

# As USER in a session bus of their own with a keyring: add the configuration, start it.
#   step_connect USER full|split [DNS-LINE]
tb_as() {
  local user=$1
  shift
  tb_in setpriv --reuid="$user" --regid="$user" --init-groups /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    HOME="/home/$user" XDG_RUNTIME_DIR="/tmp/run-$user" ${TB_SANITIZED:+ASAN_OPTIONS=detect_leaks=0} "$@"
}

step_connect() {
  local user=$1 mode=$2 dns=${3:-10.8.0.1} allowed
  case $mode in
    full) allowed="0.0.0.0/0" ;;
    full6) allowed="0.0.0.0/0, ::/0" ;;
    split) allowed="10.8.0.0/24" ;;
  esac
  cat > "$TB_WORK/root/home/$user/quilvex.conf" <<EOF
[Interface]
PrivateKey = $TB_CLIENT_KEY
Address = 10.8.0.2/32$([ "$mode" = full6 ] && echo ", fd88::2/128")
DNS = $dns

[Peer]
PublicKey = $TB_SERVER_PUB
AllowedIPs = $allowed
Endpoint = 10.77.0.2:51820
EOF
  tb_in chown "$user:$user" "/home/$user/quilvex.conf"
  tb_in install -d -o "$user" -g "$user" -m 0700 "/tmp/run-$user"
  TB_TUNNEL=booted$mode$RANDOM
  # One session for all of it: the configuration's secret lives in that session's keyring. The
  # status's DNS line comes with the provider's first figures.
  tb_as "$user" with-session sh -c "quilvexctl tunnel add /home/$user/quilvex.conf --name $TB_TUNNEL &&
    quilvexctl tunnel start $TB_TUNNEL && for i in \$(seq 1 50); do
      quilvexctl tunnel status $TB_TUNNEL --verbose > /tmp/run-$user/status.out; grep -q '^DNS: ' /tmp/run-$user/status.out && break
      sleep 0.1; done; cat /tmp/run-$user/status.out" \
    >"$TB_WORK/connect.out" 2>&1 || { cat "$TB_WORK/connect.out"; fail "$user could not connect"; }
  grep -qx active "$TB_WORK/connect.out" || { cat "$TB_WORK/connect.out"; fail "not active"; }
}

# NAME resolves (getent, the system's own resolver path) and the peer saw the question come
# through the tunnel.
step_resolves_through_tunnel() {
  local name=${1:-app$RANDOM.example.test} got
  got=$(tb_in getent hosts "$name" || true)
  [ "${got%% *}" = 192.0.2.53 ] || fail "getent hosts $name gave '$got'; resolv.conf: $(tb_in cat /etc/resolv.conf)"
  grep -q "query $name from 10.8.0.2" "$TB_WORK/dns.out" || fail "$name was not asked through the tunnel: $(tail -5 "$TB_WORK/dns.out")"
}

step_rewrite() {
  case $1 in
    nm)
      tb_in nmcli --wait 20 connection up wired >/dev/null
      step_settled
      ;;
    resolved) tb_in resolvectl dns eth0 10.77.0.2 ;;
    resolvconf) echo "nameserver 10.77.0.2" | tb_in resolvconf -a eth0.inet ;;
    plain)
      printf 'nameserver 10.77.0.2\noptions timeout:2\n' > "$TB_WORK/root/etc/resolv.conf.new"
      tb_in mv /etc/resolv.conf.new /etc/resolv.conf
      # The helper writes its own again.
      tb_wait_for "resolv.conf written again" tb_in grep -q "nameserver 10.8.0.1" /etc/resolv.conf
      ;;
  esac
}

step_disconnect() {
  local user=$1
  # The provider ends as it does when the user disconnects (its status file names it).
  local pid
  pid=$(tb_in sh -c "cat /tmp/run-$user/quilvex/tunnels/* 2>/dev/null" | awk 'NF == 3 && $2 != 0 { print $2 }' | head -n 1)
  [ -n "$pid" ] || fail "no provider running for $user"
  tb_in kill -TERM "$pid"
  # Everything of the tunnel is gone within 2 s: the device, and the helper's record, which
  # goes after the last undo (the resolver's included).
  local i
  for i in $(seq 1 20); do
    tb_in sh -c '! ip link show quilvex0 && ! test -e /run/quilvex-network/tunnel' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the tunnel's settings still there 2 s after the stop"
}
