#!/usr/bin/env bash
# On a booted Debian 12 with our package installed: the helper's units are there and its socket
# answers, an ordinary user connects a full tunnel to a peer behind a veth pair, names resolve
# through the tunnel, and after the tunnel the machine is as it was.
#   tunnel.test.sh SOURCE_DIR PACKAGE_BUILD_DIR VARIANT
# Exits 77 (skipped) without root or the tools; see tests/booted/README.md.
set -euo pipefail
src=$1
build=$2
variant=${3:-resolved}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testbed.sh"
. "$here/steps.sh"

tb_need_root
deb=$(tb_find_deb "$build")
ctl="$build/quilvex.app/Contents/MacOS/quilvexctl"
t0=$SECONDS
lower=$(tb_root "$variant" "$deb")
echo "root ready in $((SECONDS - t0)) s"

trap tb_finish EXIT
t1=$SECONDS
tb_boot "tunnel-$variant" "$lower"
tb_net "qvb$$"
tb_wait_booted
echo "booted in $((SECONDS - t1)) s"
step_peer "$ctl"
step_network "$variant"
step_install "$deb"

# The installed units, enabled; socket activation answers on the helper's socket.
for u in com.dravenholt.quilvex.network.socket com.dravenholt.quilvex.updater.socket; do
  [ "$(tb_in systemctl is-enabled "$u")" = enabled ] || fail "$u is not enabled"
  [ "$(tb_in systemctl is-active "$u")" = active ] || fail "$u is not listening"
done
tb_in test -S /run/quilvex-network.sock || fail "no socket at /run/quilvex-network.sock"

before=$(tb_snapshot)
tb_in ping -6 -c1 -W2 fd77::2 >/dev/null || fail "no IPv6 on the LAN before the tunnel"
step_connect alice full
step_resolves_through_tunnel
# An IPv4-only tunnel blocks IPv6 while it is up.
tb_in ping -6 -c1 -W1 fd77::2 >/dev/null 2>&1 && fail "IPv6 went around an IPv4-only tunnel"
grep -q "^DNS: .*10.8.0.1" "$TB_WORK/connect.out" || fail "status --verbose names no DNS: $(cat "$TB_WORK/connect.out")"
echo "status: $(grep '^DNS: ' "$TB_WORK/connect.out")"
# NetworkManager leaves the device to us: no connection of its own on it.
if [ "$variant" = nm ]; then
  adopted=$(tb_in nmcli -t -f NAME,DEVICE connection show --active | grep ':quilvex0$' || true)
  [ -z "$adopted" ] || fail "NetworkManager adopted quilvex0: $adopted"
fi
# What makes this variant's manager write the resolver configuration again; names still go
# through the tunnel afterwards.
step_rewrite "$variant"
step_resolves_through_tunnel
step_disconnect alice
after=$(tb_snapshot)
if [ "$variant" = nm ]; then
  left=$(tb_in nmcli -t -f NAME,DEVICE connection show | grep -i quilvex || true)
  [ -z "$left" ] || fail "NetworkManager keeps a connection of the tunnel: $left"
fi
if [ "$variant" = plain ]; then
  # The other program's version stays the machine's own.
  [ "$(tb_in cat /etc/resolv.conf)" = "$(printf 'nameserver 10.77.0.2\noptions timeout:2')" ] ||
    fail "the other writer's file did not come back: $(tb_in cat /etc/resolv.conf)"
  printf 'nameserver 10.77.0.2\n' > "$TB_WORK/root/etc/resolv.conf"
  after=$(tb_snapshot)
fi
[ "$before" = "$after" ] || fail "the machine is not as before the tunnel:
$(diff <(echo "$before") <(echo "$after"))"
tb_in getent hosts lan$RANDOM.example.test >/dev/null || fail "the LAN's DNS does not answer after the tunnel"

# IPv6 through the tunnel: its own address and ::/0 in the configuration.
step_connect alice full6
tb_in ping -6 -c1 -W2 fd88::1 >/dev/null || fail "no IPv6 through the tunnel"
name=six$RANDOM.example.test
tb_in getent ahostsv6 "$name" >/dev/null || true
grep -q "query $name from 10.8.0.2" "$TB_WORK/dns.out" || fail "the AAAA question for $name did not go through the tunnel"
step_disconnect alice

# A split tunnel: only the names of its search domain go to its servers, where the manager can.
case $variant in
  resolved)
    step_connect alice split "10.8.0.1, corp.example"
    step_resolves_through_tunnel "host$RANDOM.corp.example"
    if [ "$variant" = resolved ]; then
      name=other$RANDOM.example.test
      tb_in getent hosts "$name" >/dev/null || fail "$name did not resolve beside the split tunnel"
      grep -q "query $name from 10.77.0.1" "$TB_WORK/dns.out" || fail "$name did not go to the LAN's server"
    fi
    step_disconnect alice
    ;;
esac
echo "PASS: $variant ($((SECONDS - t0)) s)"
