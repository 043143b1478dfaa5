# The booted test bed: Debian 12 with systemd as PID 1, in namespaces of its own, no VM.
# Sourced by the booted tests (tests/booted/*.test.sh); see tests/booted/README.md.
#
#   tb_root VARIANT [DEB]    the root file system of a variant with the package's dependencies:
#                            a base made once with mmdebstrap and a layer per variant, kept in
#                            $TB_CACHE (default /var/cache/quilvex-testbed); prints the overlay's
#                            lower folders
#   tb_boot NAME ROOT        an overlay over ROOT, systemd booted in it; sets TB_PID
#   tb_in CMD...             runs CMD inside (all its namespaces, its root and /)
#   tb_wait_booted           until systemd reports the boot done (running or degraded)
#   tb_net NAME              a veth pair to a namespace NAME of its own (the "peer"), with
#                            10.77.0.1/24 + fd77::1/64 inside on eth0 and 10.77.0.2/24 + fd77::2/64
#                            in the peer; sets TB_PEER
#   tb_stop                  ends the boot and removes what tb_boot and tb_net made
#
# Variants (the system's way of running its resolver):
#   resolved   systemd-resolved
#   nm         NetworkManager managing eth0, without systemd-resolved
#   resolvconf Debian's resolvconf
#   plain      none of these: /etc/resolv.conf is a plain file
set -euo pipefail

TB_CACHE=${TB_CACHE:-/var/cache/quilvex-testbed}
TB_MIRROR=${TB_MIRROR:-http://deb.debian.org/debian}
# Changes whenever what goes into a root changes, so an old root is never reused for a new recipe.
TB_RECIPE=3
TB_PID=
TB_WORK=
TB_PEER=
TB_BG_PIDS=()

tb_skip() { echo "SKIP: $*"; exit 77; }

tb_need_root() {
  [ "$(id -u)" -eq 0 ] || tb_skip "the booted test bed needs root (namespaces, mounts, chroot)"
  local tool
  for tool in mmdebstrap unshare nsenter ip dpkg-deb flock; do
    command -v "$tool" >/dev/null || tb_skip "$tool is missing (scripts/install-deps.sh installs it)"
  done
}

# What every root has: systemd booting, the system bus, polkit, logind for sessions, the tools
# the helper runs, and what the tests use inside.
TB_BASE_PACKAGES="systemd,systemd-sysv,dbus,polkitd,libpam-systemd,iproute2,nftables,procps,iputils-ping,util-linux,gnome-keyring,dbus-user-session,bind9-dnsutils,python3,inotify-tools"

tb_variant_packages() {
  case $1 in
    resolved) echo "systemd-resolved" ;;
    nm) echo "network-manager" ;;
    resolvconf) echo "resolvconf" ;;
    plain) echo "" ;;
    *) echo "unknown variant $1" >&2; return 1 ;;
  esac
}

# The package's own dependencies, first of each alternative, versions dropped.
tb_deb_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u |
    paste -sd, -
}

tb__locked_build() {  # FOLDER COMMAND...: runs COMMAND once to make FOLDER, under a lock
  local dir=$1 lock
  shift
  mkdir -p "$TB_CACHE"
  exec {lock}>"$dir.lock"
  flock "$lock"
  if [ ! -e "$dir/.done" ]; then
    rm -rf "$dir" "$dir.new"
    local start=$SECONDS
    echo "building $dir (once)" >&2
    "$@" "$dir.new" >&2
    mv "$dir.new" "$dir"
    touch "$dir/.done"
    echo "built $dir in $((SECONDS - start)) s" >&2
  fi
  exec {lock}>&-
}

tb__make_base() {  # PACKAGES FOLDER
  mmdebstrap --quiet --variant=apt --include="$1" \
    --customize-hook='chroot "$1" systemctl mask systemd-networkd-wait-online.service systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer e2scrub_reap.service getty@tty1.service console-getty.service systemd-logind-wait.service >/dev/null 2>&1 || true' \
    --customize-hook='echo quilvex-testbed > "$1/etc/hostname"' \
    --customize-hook='chroot "$1" useradd --create-home --uid 1000 --shell /bin/bash alice' \
    --customize-hook='chroot "$1" useradd --create-home --uid 1001 --shell /bin/bash bob' \
    bookworm "$2" "$TB_MIRROR"
}

# A variant is a layer over the base: its packages installed through an overlay whose upper
# folder is kept.
tb__make_layer() {  # BASE PACKAGES FOLDER
  local base=$1 packages=$2 dir=$3 work
  mkdir -p "$dir"
  [ -n "${packages// /}" ] || return 0
  work=$(mktemp -d "$TB_CACHE/.layer.XXXXXX")
  mkdir "$work/root" "$work/work"
  (
    set -e
    unshare --mount bash -ec '
      mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3/work" "$3/root"
      mount -t proc proc "$3/root/proc"
      mount -t tmpfs tmpfs "$3/root/run"
      # apt finds the archive through the resolver file mmdebstrap copied from this machine.
      printf "#!/bin/sh\nexit 101\n" > "$3/root/usr/sbin/policy-rc.d"; chmod +x "$3/root/usr/sbin/policy-rc.d"
      chroot "$3/root" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
      chroot "$3/root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $4
      chroot "$3/root" apt-get clean
      rm -f "$3/root/usr/sbin/policy-rc.d"
    ' - "$base" "$dir" "$work" "$packages"
  )
  rm -rf "$work"
  # apt's lists are the base's business.
  rm -rf "$dir/var/lib/apt/lists" "$dir/run" "$dir/tmp"
}

# Prints the overlay's lower folders for a variant: a layer with the variant's packages and the
# package's dependencies, over the base that every variant shares.
tb_root() {
  local variant=$1 deb=${2:-} key base layer extra
  key=$(printf '%s\n%s\n' "$TB_RECIPE" "$TB_BASE_PACKAGES" | sha256sum | cut -c1-12)
  base="$TB_CACHE/base-$key"
  tb__locked_build "$base" tb__make_base "$TB_BASE_PACKAGES"
  extra="$(tb_variant_packages "$variant")"
  [ -z "$deb" ] || extra="$extra $(tb_deb_depends "$deb" | tr ',' ' ')"
  # Packages a test needs besides (TB_EXTRA_PACKAGES), in one order whatever order they came in.
  extra=$(echo "$extra ${TB_EXTRA_PACKAGES:-}" | tr ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ')
  key=$(printf '%s\n%s\n%s\n' "$TB_RECIPE" "$base" "$extra" | sha256sum | cut -c1-12)
  layer="$TB_CACHE/$variant-$key"
  tb__locked_build "$layer" tb__make_layer "$base" "$extra"
  echo "$layer:$base"
}

# The boot itself, run by tb_boot inside `unshare`: everything mounted here dies with it.
tb__init() {
  local root=$1
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
  # A cgroup2 hierarchy of our own: systemd needs a writable one to run services.
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup" 2>/dev/null || mount -t tmpfs tmpfs "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=755,size=16m tmpfs "$root/dev"
  local d
  for d in null zero full random urandom tty; do
    touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
  done
  mkdir -p "$root/dev/net" "$root/dev/pts" "$root/dev/shm"
  touch "$root/dev/net/tun"
  mount --bind /dev/net/tun "$root/dev/net/tun"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  exec chroot "$root" /usr/bin/env -i container=unshare TERM=dumb /lib/systemd/systemd --log-target=console \
    --log-level=warning
}

tb_boot() {
  local name=$1 lower=$2
  TB_WORK=$(mktemp -d "${TMPDIR:-/tmp}/quilvex-booted-$name.XXXXXX")
  mkdir -p "$TB_WORK/layer" "$TB_WORK/root"
  # The overlay's own folders on a tmpfs: an upper folder may not lie on an overlay.
  mount -t tmpfs tmpfs "$TB_WORK/layer"
  mkdir "$TB_WORK/layer/upper" "$TB_WORK/layer/work"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$TB_WORK/layer/upper,workdir=$TB_WORK/layer/work" "$TB_WORK/root"
  # The tmpfs and overlay are unmounted by tb_stop; the mounts made inside die with the namespace.
  unshare --pid --fork --mount --uts --ipc --net --cgroup --kill-child=SIGKILL \
    bash -c "$(declare -f tb__init); tb__init '$TB_WORK/root'" >"$TB_WORK/console.log" 2>&1 &
  local unshare_pid=$!
  echo "$unshare_pid" > "$TB_WORK/unshare.pid"
  # systemd is the forked child of unshare.
  local i
  for i in $(seq 1 100); do
    TB_PID=$(pgrep -P "$unshare_pid" || true)
    if [ -n "$TB_PID" ] && [ "$(readlink "/proc/$TB_PID/exe" 2>/dev/null)" = "$TB_WORK/root/usr/lib/systemd/systemd" ]; then
      return 0
    fi
    sleep 0.05
  done
  echo "systemd did not start:" >&2
  cat "$TB_WORK/console.log" >&2
  return 1
}

tb_in() {
  nsenter -t "$TB_PID" -m -p -n -u -i -C -r -w /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

tb_wait_booted() {
  local state i
  for i in $(seq 1 600); do
    state=$(tb_in systemctl is-system-running 2>/dev/null || true)
    case $state in
      running|degraded) return 0 ;;
    esac
    sleep 0.1
  done
  echo "the boot did not finish (state: $state)" >&2
  tb_in systemctl --no-pager list-jobs >&2 || true
  cat "$TB_WORK/console.log" >&2
  return 1
}

tb_net() {
  TB_PEER=$1
  ip netns add "$TB_PEER"
  ip link add "$TB_PEER-o" type veth peer name "$TB_PEER-i"
  ip link set "$TB_PEER-o" netns "$TB_PEER"
  ip link set "$TB_PEER-i" netns "$TB_PID"
  tb_in ip link set "$TB_PEER-i" name eth0
  tb_in ip link set lo up
  ip -n "$TB_PEER" link set lo up
  ip -n "$TB_PEER" addr add 10.77.0.2/24 dev "$TB_PEER-o"
  ip -n "$TB_PEER" addr add fd77::2/64 dev "$TB_PEER-o" nodad
  ip -n "$TB_PEER" link set "$TB_PEER-o" up
}

# The address of eth0 inside, for variants whose network is not managed by a program of theirs.
tb_net_static() {
  tb_in ip addr add 10.77.0.1/24 dev eth0
  tb_in ip addr add fd77::1/64 dev eth0 nodad
  tb_in ip link set eth0 up
  tb_in ip route add default via 10.77.0.2
}

# A snapshot of what the tunnel may change, to compare before and after.
tb_snapshot() {
  tb_in sh -c 'ip rule; ip -6 rule; ip route show table all; ip -6 route show table all; nft list ruleset;
    ip -o link | sed "s/^[0-9]*: //" | cut -d" " -f1-2; stat -c "%A %U %G %N" /etc/resolv.conf; cat /etc/resolv.conf;
    if command -v resolvectl >/dev/null; then resolvectl status --no-pager 2>/dev/null | grep -v "Current DNS Server"; fi'
}

# Runs COMMAND... in the background for the test's life (ended by tb_stop).
tb_bg() {
  "$@" &
  TB_BG_PIDS+=("$!")
}

# The EXIT trap of a test: what went wrong on failure, then everything made is removed.
tb_finish() {
  local st=$?
  set +e
  [ $st -eq 0 ] || [ $st -eq 77 ] || tb_dump
  tb_stop
  exit $st
}

tb_stop() {
  local p
  for p in "${TB_BG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  TB_BG_PIDS=()
  if [ -n "$TB_WORK" ] && [ -f "$TB_WORK/unshare.pid" ]; then
    local pid
    pid=$(cat "$TB_WORK/unshare.pid")
    # The namespace's init ends, and every process in it with it.
    [ -n "$TB_PID" ] && kill -KILL "$TB_PID" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$TB_PEER" ] && ip netns delete "$TB_PEER" 2>/dev/null || true
  if [ -n "$TB_WORK" ]; then
    umount "$TB_WORK/root" 2>/dev/null || umount -l "$TB_WORK/root" 2>/dev/null || true
    umount "$TB_WORK/layer" 2>/dev/null || true
    rm -rf "$TB_WORK"
  fi
}
