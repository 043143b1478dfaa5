#!/usr/bin/env bash
# Builds the Debian package, installs it into a throwaway root, checks its files, owners and
# units and that its programs run, purges it and checks that nothing is left behind.
#   install-and-purge.sh SOURCE_DIR BUILD_DIR
# The throwaway root is this machine's own root under an overlay in a private mount namespace:
# the libraries the package depends on are already there (no archive needed), and every
# change lands in the overlay's upper folder, which shows afterwards what purging left. Where
# an overlay cannot be mounted the package goes onto the machine itself. Needs root; exits 77
# (skipped) otherwise.
set -euo pipefail
src=$1
build=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi

if [ "${QUILVEX_PACKAGE_IN_ROOT:-}" = "" ]; then
  for tool in dpkg-deb dpkg-shlibdeps lintian convert unshare; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps.sh installs it)"; exit 77; }
  done
  start=$(date +%s)
  deb=$(QUILVEX_NINJA_JOBS=${QUILVEX_NINJA_JOBS:-2} "$src/scripts/package.sh" "$build" | tail -n 1)
  echo "package: $deb (built in $(( $(date +%s) - start )) s)"
  echo "lintian:"; sed 's/^/  /' "$build/deb/lintian.txt"
  work=$(mktemp -d "$build/install-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/layer" "$work/root"
  cp "$deb" "$work/quilvex.deb"
  # The rest runs again in a mount namespace of its own, so the mounts die with it.
  if QUILVEX_PACKAGE_IN_ROOT=$work unshare --mount --propagation private "$0" "$src" "$build"; then
    echo "PASS ($(( $(date +%s) - start )) s in all)"
    exit 0
  else
    status=$?
    [ $status -eq 75 ] || exit $status
  fi
  echo "no overlay here: installing on this machine itself"
  if dpkg-query -W -f='${Status}' quilvex 2>/dev/null | grep -q installed; then
    echo "SKIP: quilvex is installed on this machine already; not touching it"
    exit 77
  fi
  QUILVEX_PACKAGE_IN_ROOT=$work QUILVEX_PACKAGE_ON_MACHINE=1 "$0" "$src" "$build"
  echo "PASS ($(( $(date +%s) - start )) s in all)"
  exit 0
fi

# --- in the throwaway root (or, without an overlay, on the machine) ---
work=$QUILVEX_PACKAGE_IN_ROOT
if [ -z "${QUILVEX_PACKAGE_ON_MACHINE:-}" ]; then
  # The overlay's own folders on a tmpfs: an upper folder may not lie on an overlay (a container's root).
  mount -t tmpfs tmpfs "$work/layer" || exit 75
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/root" 2>/dev/null ||
    exit 75
  mount -t proc proc "$work/root/proc"
  mount --rbind /dev "$work/root/dev"
  mount -t tmpfs tmpfs "$work/root/run"
  cp "$work/quilvex.deb" "$work/root/tmp/quilvex.deb"
  run() { chroot "$work/root" "$@"; }
  deb=/tmp/quilvex.deb
else
  run() { "$@"; }
  deb=$work/quilvex.deb
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
app=/usr/lib/quilvex/quilvex.app
helpers=(com.dravenholt.quilvex.updater)

run dpkg -i "$deb" >/dev/null || fail "dpkg -i"
[ "$(run dpkg-query -W -f='${Status}' quilvex)" = "install ok installed" ] || fail "not installed"
if run test -x "$app/Contents/MacOS/com.dravenholt.quilvex.network"; then
  helpers+=(com.dravenholt.quilvex.network)
fi

# Files.
for f in "$app/Contents/Info.plist" "$app/Contents/MacOS/quilvex" "$app/Contents/MacOS/quilvexctl" \
         "$app/Contents/MacOS/com.dravenholt.quilvex.updater" \
         "$app/Contents/Library/LoginItems/LoginItemHelper.app/Contents/MacOS/LoginItemHelper" \
         "$app/Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension/Contents/MacOS/com.dravenholt.quilvex.packetTunnelSE" \
         "$app/Contents/Resources/images/StatusBarIcon.png" "$app/Contents/Resources/LocalCache.zip" \
         /usr/share/applications/com.dravenholt.quilvex.desktop \
         /usr/share/icons/hicolor/48x48/apps/com.dravenholt.quilvex.png \
         /usr/share/icons/hicolor/128x128/apps/com.dravenholt.quilvex.png \
         /usr/share/metainfo/com.dravenholt.quilvex.metainfo.xml \
         /usr/share/man/man1/quilvex.1.gz /usr/share/man/man1/quilvexctl.1.gz \
         /usr/share/bash-completion/completions/quilvexctl /usr/share/doc/quilvex/copyright; do
  run test -f "$f" || fail "missing $f"
done
[ "$(run readlink -f /usr/bin/quilvex)" = "$app/Contents/MacOS/quilvex" ] || fail "/usr/bin/quilvex"
[ "$(run readlink -f /usr/bin/quilvexctl)" = "$app/Contents/MacOS/quilvexctl" ] || fail "/usr/bin/quilvexctl"
run appstreamcli validate --no-net /usr/share/metainfo/com.dravenholt.quilvex.metainfo.xml >/dev/null ||
  fail "AppStream metadata"

# Owners: everything the package installed is root's and writable by root alone.
bad=$(run dpkg -L quilvex | while IFS= read -r p; do
  [ -n "$p" ] && [ "$p" != "/." ] || continue
  run test -L "$p" && continue
  run stat -c '%U:%G %a %n' "$p"
done | awk '$1 != "root:root" || $2 ~ /[2367].$/ || $2 ~ /[2367]$/ { print }')
[ -z "$bad" ] || fail "not root's alone: $bad"

# Units: installed, the socket enabled, running the root-owned program of the installed bundle.
for h in "${helpers[@]}"; do
  run test -f "/lib/systemd/system/$h.socket" || fail "$h.socket"
  run test -f "/lib/systemd/system/$h.service" || fail "$h.service"
  [ "$(run readlink "/etc/systemd/system/sockets.target.wants/$h.socket")" = "/lib/systemd/system/$h.socket" ] ||
    fail "$h.socket not enabled"
  run grep -q "^ExecStart=\"$app/Contents/MacOS/$h\"" "/lib/systemd/system/$h.service" || fail "$h ExecStart"
done

# The programs run, as root and as an unprivileged user.
version=$(run /usr/bin/quilvex --version) || fail "quilvex --version"
[ -n "$version" ] || fail "quilvex --version printed nothing"
[ "$(run runuser -u nobody -- /usr/bin/quilvex --version)" = "$version" ] || fail "quilvex --version as nobody"
run runuser -u nobody -- /usr/bin/quilvexctl --help | grep -q '^quilvexctl update status' || fail "quilvexctl --help"
status=$(run runuser -u nobody -- /usr/bin/quilvexctl update status) || fail "quilvexctl update status"
echo "$status" | grep -qx "updated by: the package manager" || fail "not seen as a package install: $status"
echo "$status" | grep -qx "helper: enabled" || fail "helper status: $status"
echo "installed and checked: quilvex $version"

# Purge, then nothing of it may remain.
run dpkg -L quilvex > "$work/files"
run dpkg --purge quilvex >/dev/null || fail "dpkg --purge"
run dpkg-query -W -f='${Status}' quilvex 2>/dev/null | grep -q installed && fail "still installed"
while IFS= read -r p; do
  [ -z "$p" ] || [ "$p" = "/." ] && continue
  if run test -e "$p" -o -L "$p"; then
    # Shared folders (/usr/share/man/man1, ...) stay; nothing of ours may.
    run test -d "$p" && [[ $p != *quilvex* ]] && continue
    fail "left after purge: $p"
  fi
done < "$work/files"
for h in "${helpers[@]}"; do
  for p in "/etc/systemd/system/sockets.target.wants/$h.socket" "/etc/systemd/system/$h.socket" \
           "/var/lib/systemd/deb-systemd-helper-enabled/$h.socket.dsh-also" \
           "/var/lib/systemd/deb-systemd-helper-masked/$h.socket"; do
    run test -e "$p" -o -L "$p" && fail "left after purge: $p"
  done
done
if [ -z "${QUILVEX_PACKAGE_ON_MACHINE:-}" ]; then
  # Every change in the overlay: dpkg's own records and the caches its triggers rebuilt, and
  # none of these may still name the package's files.
  left=$(cd "$work/layer/upper" && find . -mindepth 1 \( -type d -o -print \) | sed 's|^\./|/|' |
    grep -Ev '^/(var/lib/dpkg/|var/log/|var/cache/man/|var/cache/ldconfig/|tmp/quilvex\.deb$|usr/share/icons/hicolor/icon-theme\.cache$|usr/share/applications/mimeinfo\.cache$|etc/ld\.so\.cache$)' || true)
  [ -z "$left" ] || fail "left after purge: $left"
  # Folders the package made (absent from the machine) must be gone as well.
  newdirs=$(cd "$work/layer/upper" && find . -mindepth 1 -type d | sed 's|^\./|/|' | while IFS= read -r d; do
    [ -d "$d" ] || echo "$d"; done)
  [ -z "$newdirs" ] || fail "folders left after purge: $newdirs"
  named=$(grep -rl --exclude-dir=dpkg --exclude-dir=log -e 'com.dravenholt.quilvex' "$work/layer/upper" || true)
  [ -z "$named" ] || fail "a rebuilt cache still names the package: $named"
fi
echo "purged: nothing left"
