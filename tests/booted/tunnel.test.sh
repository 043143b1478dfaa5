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

trap 'st=$?; [ $st -eq 0 ] || tb_dump; tb_stop; exit $st' EXIT
t1=$SECONDS
tb_boot "tunnel-$variant" "$lower"
tb_net "qvb$$"
tb_wait_booted
echo "booted in $((SECONDS - t1)) s"
step_network "$variant"
step_install "$deb"

# The installed units, enabled; socket activation answers on the helper's socket.
for u in com.dravenholt.quilvex.network.socket com.dravenholt.quilvex.updater.socket; do
  [ "$(tb_in systemctl is-enabled "$u")" = enabled ] || fail "$u is not enabled"
  [ "$(tb_in systemctl is-active "$u")" = active ] || fail "$u is not listening"
done
tb_in test -S /run/quilvex-network.sock || fail "no socket at /run/quilvex-network.sock"

step_peer "$ctl"
before=$(tb_snapshot)
step_connect alice full
step_resolves_through_tunnel
step_disconnect alice
after=$(tb_snapshot)
[ "$before" = "$after" ] || fail "the machine is not as before the tunnel:
$(diff <(echo "$before") <(echo "$after"))"
echo "PASS: $variant ($((SECONDS - t0)) s)"
