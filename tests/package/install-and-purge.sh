#!/usr/bin/env bash
# Builds the Debian package, installs it into a throwaway root from a signed apt repository
# (packaging/apt-repo.sh) through the package's own apt source, checks its files, owners and
# units and that its programs run, upgrades it from the repository to a newer version, shows
# apt refusing a repository signed by another key, an expired one and a tampered index, purges
# the package and checks that nothing is left behind.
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
  for tool in dpkg-deb dpkg-shlibdeps lintian convert unshare apt-ftparchive gpg; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps.sh installs it)"; exit 77; }
  done
  start=$(date +%s)
  mkdir -p "$build"
  work=$(mktemp -d "$build/install-test.XXXXXX")
  trap 'gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  mkdir -p "$work/layer" "$work/root"
  # The repository's signing key and another one, made for this run (no key is kept anywhere).
  mkdir -m 0700 "$work/gnupg"
  for name in repository other; do
    gpg --homedir "$work/gnupg" --batch --quiet --passphrase '' --quick-gen-key "Quilvex $name test key" ed25519 sign 1d
    fpr=$(gpg --homedir "$work/gnupg" --batch --with-colons --list-secret-keys "Quilvex $name test key" |
      awk -F: '$1 == "fpr" { print $10; exit }')
    gpg --homedir "$work/gnupg" --batch --armor --export-secret-keys "$fpr" > "$work/$name.asc"
    gpg --homedir "$work/gnupg" --batch --armor --export "$fpr" > "$work/$name.pub.asc"
  done
  # The package names the repository the test serves from a folder of the throwaway root.
  printf '{"aptRepositoryURL": "file:/tmp/quilvex-apt/repo"}\n' > "$work/deployment.json"
  # Into a folder of the test's own: the build folder's package (the booted tests') stays as made.
  deb=$(QUILVEX_APT_KEY=$work/repository.pub.asc QUILVEX_PACKAGE_DEPLOYMENT=$work/deployment.json \
        QUILVEX_NINJA_JOBS=${QUILVEX_NINJA_JOBS:-2} "$src/scripts/package.sh" "$build" "$work/package" | tail -n 1)
  echo "package: $deb (built in $(( $(date +%s) - start )) s)"
  echo "lintian:"; sed 's/^/  /' "$build/deb/lintian.txt"
  cp "$deb" "$work/quilvex.deb"
  # A newer version from the same bundle, and one built without a repository key.
  mkdir -p "$work/newer" "$work/keyless"
  cp -a "$build/quilvex.app" "$work/newer/quilvex.app"
  python3 - "$work/newer/quilvex.app/Contents/Info.plist" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
info["CFBundleShortVersionString"] += ".1"
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
PY
  newer=$(QUILVEX_DEB_QUICK=1 QUILVEX_APT_KEY=$work/repository.pub.asc QUILVEX_PACKAGE_DEPLOYMENT=$work/deployment.json \
          "$src/packaging/make-deb.sh" "$work/newer/quilvex.app" "$work/newer" "$work/newer/stage" | tail -n 1)
  cp "$newer" "$work/quilvex-newer.deb"
  keyless=$(QUILVEX_DEB_QUICK=1 QUILVEX_APT_KEY= "$src/packaging/make-deb.sh" "$build/quilvex.app" "$work/keyless" \
            "$work/keyless/stage" | tail -n 1)
  if dpkg-deb -c "$keyless" | grep -E 'usr/share/quilvex/apt|usr/share/keyrings'; then
    echo "FAIL: a package built without a repository key installs an apt source" >&2
    exit 1
  fi
  rm -rf "$work/newer" "$work/keyless"
  echo "apt source: $(dpkg-deb -c "$work/quilvex.deb" | grep -oE '\./usr/share/(quilvex/apt|keyrings)/.+' | tr '\n' ' ')"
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
  rootdir=$work/root
else
  run() { "$@"; }
  deb=$work/quilvex.deb
  rootdir=
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
app=/usr/lib/quilvex/quilvex.app
helpers=(com.dravenholt.quilvex.updater)

# The repository, and apt pointed at it alone: the package's own source file is the only source
# (linked into a folder of the test's), and apt's lists and caches stay in the test's folder.
# apt runs with Debian's defaults, none of the machine's apt.conf.d: that may turn the expiry
# check off (mirrors of snapshots do) and adds hooks that rebuild caches of their own.
aptdir=/tmp/quilvex-apt
mkdir -p "$rootdir$aptdir/parts" "$rootdir$aptdir/conf.d" "$rootdir$aptdir/state/lists/partial" \
  "$rootdir$aptdir/cache/archives/partial"
ln -sfn /etc/apt/sources.list.d/quilvex.sources "$rootdir$aptdir/parts/quilvex.sources"
printf '%s\n' "Dir::Etc::Parts \"$aptdir/conf.d\";" 'Dir::Etc::main "/dev/null";' 'Dir::Etc::SourceList "/dev/null";' \
  "Dir::Etc::SourceParts \"$aptdir/parts\";" "Dir::State \"$aptdir/state\";" \
  'Dir::State::status "/var/lib/dpkg/status";' "Dir::Cache \"$aptdir/cache\";" > "$rootdir$aptdir/apt.conf"
export APT_CONFIG=$aptdir/apt.conf
# publish OPTION... [-- DEB...]: (re)makes the repository with apt-repo.sh's options.
publish() {
  local options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  # Run here, outside the root: its apt configuration is not the tools'.
  env -u APT_CONFIG "$src/packaging/apt-repo.sh" "${options[@]}" "$rootdir$aptdir/repo" "$@" >/dev/null
}
# apt-get update; fails the test when apt refuses the repository, or takes one it should refuse.
apt_update() {
  local want=$1 out status=0
  out=$(run apt-get update 2>&1) || status=$?
  if [ "$want" = accept ]; then
    if [ $status -ne 0 ] || grep -qE '^(E|W):' <<<"$out"; then fail "apt refused the repository: $out"; fi
  else
    grep -qE '^(E|W):' <<<"$out" || fail "apt took a repository it should refuse ($want): $out"
    echo "refused ($want):"
    grep -E '^(E|W):' <<<"$out" | sed 's/^/  /'
  fi
}
# A fresh client each time: apt keeps indexes that a new Release still names, unread.
forget_lists() { rm -rf "$rootdir$aptdir/state/lists"; mkdir -p "$rootdir$aptdir/state/lists/partial"; }
candidate() { run apt-cache policy quilvex | awk '$1 == "Candidate:" { print $2 }'; }

# A user adds the repository as the package would (its source file and key), then installs
# the package from it.
publish --signing-key "$work/repository.asc" -- "$work/quilvex.deb"
mkdir "$work/unpacked"
dpkg-deb --fsys-tarfile "$work/quilvex.deb" | tar -x -C "$work/unpacked" ./usr/share/quilvex/apt/quilvex.sources \
  ./usr/share/keyrings/quilvex-archive-keyring.gpg || fail "the package has no apt source"
install -D -m 0644 "$work/unpacked/usr/share/quilvex/apt/quilvex.sources" "$rootdir/etc/apt/sources.list.d/quilvex.sources"
install -D -m 0644 "$work/unpacked/usr/share/keyrings/quilvex-archive-keyring.gpg" \
  "$rootdir/usr/share/keyrings/quilvex-archive-keyring.gpg"
run grep -qx "URIs: file:$aptdir/repo" /etc/apt/sources.list.d/quilvex.sources || fail "apt source: the wrong repository"
run grep -qx "Signed-By: /usr/share/keyrings/quilvex-archive-keyring.gpg" /etc/apt/sources.list.d/quilvex.sources ||
  fail "apt source: no Signed-By"
apt_update accept
first=$(candidate)
[ -n "$first" ] || fail "the repository offers no quilvex"
DEBIAN_FRONTEND=noninteractive run apt-get install -y -q --no-install-recommends quilvex >/dev/null ||
  fail "apt-get install quilvex"
[ "$(run dpkg-query -W -f='${Status} ${Version}' quilvex)" = "install ok installed $first" ] || fail "not installed"
run cmp -s /usr/share/quilvex/apt/quilvex.sources /etc/apt/sources.list.d/quilvex.sources ||
  fail "the package did not put its apt source in place"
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
echo "$status" | grep -q "^updates arrive: from the apt repository file:$aptdir/repo" || fail "updates arrive: $status"
echo "installed and checked: quilvex $version"

# A newer version published: the client names it, and an upgrade installs it.
publish --signing-key "$work/repository.asc" -- "$work/quilvex-newer.deb"
apt_update accept
second=$(candidate)
[ "$second" != "$first" ] || fail "the newer version is not offered"
status=$(run runuser -u nobody -- /usr/bin/quilvexctl update status) || fail "quilvexctl update status"
echo "$status" | grep -qx "waiting: $second" || fail "the waiting version is not named: $status"
DEBIAN_FRONTEND=noninteractive run apt-get upgrade -y -q >/dev/null || fail "apt-get upgrade"
[ "$(run dpkg-query -W -f='${Version}' quilvex)" = "$second" ] || fail "not upgraded to $second"
newversion=$(run runuser -u nobody -- /usr/bin/quilvex --version)
[ "$newversion" != "$version" ] || fail "quilvex --version still says $version"
echo "upgraded from the repository: $first -> $second ($newversion)"

# What apt refuses: another key, an expired Release, an index changed after signing.
publish --signing-key "$work/other.asc"
forget_lists
apt_update "signed by another key"
publish --signing-key "$work/repository.asc" --date $(( $(date +%s) - 3 * 86400 )) --valid-days 1
forget_lists
apt_update "expired"
publish --signing-key "$work/repository.asc"
packages=$rootdir$aptdir/repo/dists/stable/main/binary-amd64/Packages
sed -i 's/^Maintainer: .*/Maintainer: Somebody Else <else@quilvex.example>/' "$packages"
gzip -9n < "$packages" > "$packages.gz"
forget_lists
apt_update "tampered Packages"

# Purge, then nothing of it may remain.
run dpkg -L quilvex > "$work/files"
run dpkg --purge quilvex >/dev/null || fail "dpkg --purge"
for p in /etc/apt/sources.list.d/quilvex.sources /usr/share/keyrings/quilvex-archive-keyring.gpg; do
  run test -e "$p" && fail "left after purge: $p"
done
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
  # Every change in the overlay: dpkg's own records and the caches its triggers rebuilt (and
  # the test's own repository and apt folder), and none of these may still name the package's files.
  left=$(cd "$work/layer/upper" && find . -mindepth 1 \( -type d -o -print \) | sed 's|^\./|/|' |
    grep -Ev '^/(var/lib/dpkg/|var/log/|var/cache/man/|var/cache/ldconfig/|tmp/quilvex\.deb$|tmp/quilvex-apt/|usr/share/icons/hicolor/icon-theme\.cache$|usr/share/applications/mimeinfo\.cache$|etc/ld\.so\.cache$)' || true)
  [ -z "$left" ] || fail "left after purge: $left"
  # Folders the package made (absent from the machine) must be gone as well.
  newdirs=$(cd "$work/layer/upper" && find . -mindepth 1 -path ./tmp/quilvex-apt -prune -o -type d -print | sed 's|^\./|/|' | while IFS= read -r d; do
    [ -d "$d" ] || echo "$d"; done)
  [ -z "$newdirs" ] || fail "folders left after purge: $newdirs"
  named=$(grep -rl --exclude-dir=dpkg --exclude-dir=log --exclude-dir=quilvex-apt -e 'com.dravenholt.quilvex' "$work/layer/upper" || true)
  [ -z "$named" ] || fail "a rebuilt cache still names the package: $named"
fi
[ -n "${QUILVEX_PACKAGE_ON_MACHINE:-}" ] && rm -rf "$aptdir"
echo "purged: nothing left"
