#!/usr/bin/env bash
# The test bed itself: Debian 12 boots with systemd as PID 1 in its namespaces, the system bus,
# logind and polkit answer, services start (also with a dynamic user), the TUN device can be
# made, and the veth pair reaches the peer's namespace over IPv4 and IPv6.
#   boot.test.sh SOURCE_DIR [VARIANT]
set -euo pipefail
src=$1
variant=${2:-plain}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testbed.sh"
. "$here/steps.sh"

tb_need_root
t0=$SECONDS
lower=$(tb_root "$variant")
echo "root ready in $((SECONDS - t0)) s"
trap tb_finish EXIT
t1=$SECONDS
tb_boot "boot-$variant" "$lower"
tb_net "qvb$$"
tb_wait_booted
echo "booted in $((SECONDS - t1)) s: $(tb_in systemctl is-system-running)"
[ "$(tb_in cat /proc/1/comm)" = systemd ] || fail "PID 1 is not systemd"
tb_in busctl --system --no-pager status org.freedesktop.login1 >/dev/null || fail "logind does not answer"
tb_in busctl --system --no-pager introspect org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority >/dev/null ||
  fail "polkit does not answer"
tb_in systemd-run --wait --quiet -p DynamicUser=yes -p PrivateTmp=yes true || fail "a service with a dynamic user did not run"
tb_in ip tuntap add dev tbtest0 mode tun || fail "no TUN device"
tb_in ip link delete tbtest0
tb_net_static
tb_in ping -c1 -W2 10.77.0.2 >/dev/null || fail "the peer does not answer over IPv4"
tb_in ping -6 -c1 -W2 fd77::2 >/dev/null || fail "the peer does not answer over IPv6"
echo "PASS: booted ($((SECONDS - t0)) s)"
