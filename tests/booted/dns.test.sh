#!/usr/bin/env bash
# The network helper's DNS on each way a booted Debian runs its resolver, without the package:
# the built helper runs as root inside, a stand-in provider (the helper's test client) asks for
# the tunnel as an ordinary user. Checks the manager the helper picks, what the resolver then
# uses, that the manager's own rewrite (NetworkManager bringing the wired link up again, a
# resolvconf update, another program replacing the plain file) keeps the tunnel's servers,
# that NetworkManager never adopts the device, and that afterwards the machine is as before
# (the plain file: as the other program left it). A split tunnel with a search domain on
# resolved and NetworkManager.
#   dns.test.sh SOURCE_DIR HELPER CLIENT VARIANT
set -euo pipefail
src=$1
helper=$2
client=$3
variant=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testbed.sh"
. "$here/steps.sh"

tb_need_root
[ -x "$helper" ] && [ -x "$client" ] || tb_skip "the helper and its test client are not built"
# The libraries the two programs use, as this machine's packages (a sanitizer build's included).
libs=$(ldd "$helper" "$client" | awk '/=> \// { print $3 }' | sort -u)
extra=$(for l in $libs; do dpkg -S "$(readlink -f "$l")" 2>/dev/null || dpkg -S "$l" 2>/dev/null || true; done |
  cut -d: -f1 | sort -u | tr '\n' ' ')
t0=$SECONDS
lower=$(TB_EXTRA_PACKAGES="$extra" tb_root "$variant")
echo "root ready in $((SECONDS - t0)) s"
trap tb_finish EXIT
tb_boot "dns-$variant" "$lower"
tb_net "qvd$$"
tb_wait_booted
tb_bg ip netns exec "$TB_PEER" python3 "$src/tests/network-helper/peer_dns.py" >"$TB_WORK/dns.out" 2>&1
tb_wait_for "the peer's DNS server" grep -q ready "$TB_WORK/dns.out"
step_network "$variant"
install -D -m 0755 "$helper" "$TB_WORK/root/opt/quilvex-test/helper"
install -D -m 0755 "$client" "$TB_WORK/root/opt/quilvex-test/client"
tb_in sh -c 'ASAN_OPTIONS=detect_leaks=0 /opt/quilvex-test/helper --provider /opt/quilvex-test/client \
  --socket /run/quilvex-test.sock --state-dir /run/quilvex-test >/var/tmp/quilvex-test.log 2>&1 &'
tb_wait_for "the helper's socket" tb_in test -S /run/quilvex-test.sock
tb_in chmod 0666 /run/quilvex-test.sock
mkdir -p "$TB_WORK/root/etc/polkit-1/rules.d"
printf '%s\n' 'polkit.addRule(function(action, subject) {' \
  '  if (action.id.indexOf("com.dravenholt.quilvex.") == 0 && subject.user == "alice") return polkit.Result.YES;' \
  '});' > "$TB_WORK/root/etc/polkit-1/rules.d/50-quilvex-test.rules"
before=$(tb_snapshot)

# connect NAME ARGS...: the client as alice, holding the tunnel until disconnect.
connect() {
  local name=$1
  shift
  tb_in sh -c 'echo $$ > /run/quilvex-test-client.pid; exec setpriv --reuid=1000 --regid=1000 --init-groups \
    env -i ASAN_OPTIONS=detect_leaks=0 /opt/quilvex-test/client /run/quilvex-test.sock apply "$@"' - "$@" \
    >"$TB_WORK/client-$name.out" 2>&1 &
  tb_wait_for "the tunnel ($name)" grep -q "^up quilvex0" "$TB_WORK/client-$name.out"
  TB_CLIENT=$(tb_in cat /run/quilvex-test-client.pid)
  echo "$name: $(grep '^dns ' "$TB_WORK/client-$name.out")"
}
disconnect() {
  tb_in kill "$TB_CLIENT"
  tb_wait_for "the device to go" sh -c "! nsenter -t $TB_PID -n ip link show quilvex0 >/dev/null 2>&1"
  tb_wait_for "the helper's undo" tb_in sh -c '! test -e /run/quilvex-test/tunnel'
}
resolver_has() {  # ADDRESS: the resolver asks ADDRESS first
  case $variant in
    resolved) tb_in resolvectl dns quilvex0 | grep -q "$1" ;;
    *) [ "$(tb_in sh -c 'grep -m1 ^nameserver /etc/resolv.conf')" = "nameserver $1" ] ;;
  esac
}

connect full --address 10.8.0.2/32 --route 0.0.0.0/0 --dns 10.8.0.1
case $variant in
  resolved) want="systemd-resolved" ;;
  nm) want="the file /etc/resolv.conf" ;;
  resolvconf) want="resolvconf" ;;
  plain) want="the file /etc/resolv.conf" ;;
esac
grep -q "^dns $want: 10.8.0.1; every name" "$TB_WORK/client-full.out" || fail "not given to $want"
resolver_has 10.8.0.1 || fail "the resolver does not ask the tunnel's server first: $(tb_in cat /etc/resolv.conf)"
case $variant in
  resolved) tb_in resolvectl domain quilvex0 | grep -q '~\.' || fail "quilvex0 does not take every name" ;;
  nm) tb_in grep -q 10.77.0.2 /etc/resolv.conf && fail "the LAN's server stayed beside a full tunnel's" ;;
esac
tb_in ping -6 -c1 -W1 fd77::2 >/dev/null 2>&1 && fail "IPv6 went around an IPv4-only tunnel"
if [ "$variant" = nm ]; then
  active=$(tb_in nmcli -t -f NAME,DEVICE connection show --active | grep ':quilvex0$' || true)
  [ -z "$active" ] || fail "NetworkManager adopted quilvex0: '$active'"
  tb_in nmcli -t -f DEVICE,STATE device status | grep -qx 'quilvex0:unmanaged' || fail "quilvex0 is not unmanaged"
fi
step_rewrite "$variant"
resolver_has 10.8.0.1 || fail "after the rewrite the resolver does not ask the tunnel's server first: $(tb_in cat /etc/resolv.conf)"
[ "$variant" != nm ] || ! tb_in grep -q 10.77.0.2 /etc/resolv.conf || fail "NetworkManager put the LAN's server back"
disconnect
if [ "$variant" = nm ]; then
  left=$(tb_in nmcli -t -f NAME,DEVICE connection show | grep -i quilvex || true)
  [ -z "$left" ] || fail "NetworkManager keeps a connection of the tunnel: $left"
fi
if [ "$variant" = plain ]; then
  [ "$(tb_in cat /etc/resolv.conf)" = "$(printf 'nameserver 10.77.0.2\noptions timeout:2')" ] ||
    fail "the other writer's file did not stay: $(tb_in cat /etc/resolv.conf)"
  printf 'nameserver 10.77.0.2\n' > "$TB_WORK/root/etc/resolv.conf"
fi
after=$(tb_snapshot)
[ "$before" = "$after" ] || fail "not as before the tunnel:
$(diff <(echo "$before") <(echo "$after"))"

# A split tunnel: its search domain's names go to its server, the rest stays with the LAN's.
case $variant in
  resolved)
    connect split --address 10.8.0.2/32 --route 10.8.0.0/24 --dns 10.8.0.1 --search Corp.Example
    grep -q "^dns $want: 10.8.0.1; search corp.example; the search domains' names" "$TB_WORK/client-split.out" ||
      fail "split tunnel's DNS"
    if [ "$variant" = resolved ]; then
      tb_in resolvectl domain quilvex0 | grep -q 'corp.example' || fail "no search domain on quilvex0"
      tb_in resolvectl domain quilvex0 | grep -q '~\.' && fail "a split tunnel took every name"
      name=lan$RANDOM.example.test
      tb_in getent hosts "$name" >/dev/null || fail "$name did not resolve beside the split tunnel"
      grep -q "query $name from 10.77.0.1" "$TB_WORK/dns.out" || fail "$name did not go to the LAN's server"
    else
      tb_in grep -q '^search corp.example' /etc/resolv.conf || fail "no search domain: $(tb_in cat /etc/resolv.conf)"
      resolver_has 10.8.0.1 || fail "the split tunnel's server is not first"
      tb_in grep -q 'nameserver 10.77.0.2' /etc/resolv.conf || fail "the LAN's server went with a split tunnel"
    fi
    disconnect
    after=$(tb_snapshot)
    [ "$before" = "$after" ] || fail "not as before the split tunnel:
$(diff <(echo "$before") <(echo "$after"))"
    ;;
esac
echo "PASS: $variant ($((SECONDS - t0)) s)"
