#!/usr/bin/env bash
# Makes the Debian package from a built bundle (scripts/package.sh builds one and calls this).
#   packaging/make-deb.sh BUNDLE OUTPUT_DIR STAGING_DIR
# Prints the path of the .deb; lintian's report goes to STAGING_DIR/lintian.txt, and an error
# in it fails the run.
#
# The helpers: every program of HELPERS that the bundle holds is installed with its systemd
# socket and service units, which the program itself prints for the installed bundle
# (`PROGRAM --print-unit socket|service --bundle /usr/lib/quilvex/quilvex.app`). The
# maintainer scripts enable, start, stop and purge whatever units were found.
#
# The apt repository (packaging/apt-repo.sh makes it): with QUILVEX_APT_KEY naming the
# repository's public key (armored or binary), the package ships it as
# /usr/share/keyrings/quilvex-archive-keyring.gpg and the source naming the repository, as the
# bundle's own `quilvexctl update apt-source` prints it for the deployment (the built-in one,
# or the deployment file QUILVEX_PACKAGE_DEPLOYMENT), in /usr/share/quilvex/apt/; postinst
# puts it into /etc/apt/sources.list.d/quilvex.sources and postrm takes it away again. (A
# package may not ship a file in sources.list.d itself: lintian's package-installs-apt-sources.)
# Without a key the package has no source.
# QUILVEX_DEB_QUICK=1 (the demo service's packages) skips lintian and compresses lightly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundle=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
stage=$3

app=/usr/lib/quilvex/quilvex.app
id=com.dravenholt.quilvex
HELPERS=(com.dravenholt.quilvex.updater com.dravenholt.quilvex.network)

info() { python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))[sys.argv[2]])' \
           "$bundle/Contents/Info.plist" "$1"; }
short=$(info CFBundleShortVersionString)
buildno=$(info CFBundleVersion)
version="$short-$buildno"
arch=$(dpkg --print-architecture)
# The date of the last commit, so that the same tree gives the same package.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch

rm -rf "$stage"
root=$stage/root
mkdir -p "$root"

# The bundle, root-owned (dpkg-deb --root-owner-group), writable by root alone.
mkdir -p "$root$(dirname $app)"
cp -a "$bundle" "$root$app"
find "$root$app" -type d -exec chmod 0755 {} +
find "$root$app" -type f -perm /111 -exec chmod 0755 {} +
find "$root$app" -type f ! -perm /111 -exec chmod 0644 {} +
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then elves+=("$f"); fi
done < <(find "$root$app" -type f -perm /111 -print0)
# As dh_strip does: no debugging symbols, comments or notes in what is shipped.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "${elves[@]}"

# The two programs on the PATH; each finds its bundle through /proc/self/exe.
mkdir -p "$root/usr/bin"
ln -s "../lib/quilvex/quilvex.app/Contents/MacOS/quilvex" "$root/usr/bin/quilvex"
ln -s "../lib/quilvex/quilvex.app/Contents/MacOS/quilvexctl" "$root/usr/bin/quilvexctl"

# Desktop entry, icons (the tray's images stay in the bundle), AppStream metadata.
install -D -m 0644 "$here/share/$id.desktop" "$root/usr/share/applications/$id.desktop"
icon=$bundle/Contents/Resources/images/AppIcon.png
for size in 32 48 64 128; do
  dir=$root/usr/share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  convert "$icon" -resize "${size}x${size}" -strip "PNG32:$dir/$id.png"
done
release_date=$(date -u -d "@$epoch" +%Y-%m-%d)
mkdir -p "$root/usr/share/metainfo"
sed -e "s/@VERSION@/$short/" -e "s/@RELEASE_DATE@/$release_date/" "$here/share/$id.metainfo.xml" \
  > "$root/usr/share/metainfo/$id.metainfo.xml"

# Manual pages, shell completion, copyright and changelog.
mkdir -p "$root/usr/share/man/man1"
for page in quilvex quilvexctl; do
  sed "s/@VERSION@/$short/" "$here/man/$page.1" | gzip -9n > "$root/usr/share/man/man1/$page.1.gz"
done
install -D -m 0644 "$here/share/quilvexctl.bash-completion" "$root/usr/share/bash-completion/completions/quilvexctl"
doc=$root/usr/share/doc/quilvex
install -D -m 0644 "$here/debian/copyright" "$doc/copyright"
install -D -m 0644 "$here/debian/lintian-overrides" "$root/usr/share/lintian/overrides/quilvex"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -R -d "@$epoch")/" "$here/debian/changelog.in" |
  gzip -9n > "$doc/changelog.Debian.gz"

# The apt repository's key and source.
if [ -n "${QUILVEX_APT_KEY:-}" ]; then
  keyring=$root/usr/share/keyrings/quilvex-archive-keyring.gpg
  mkdir -p "$(dirname "$keyring")"
  # apt reads a binary keyring from Signed-By; an armored key is converted.
  if grep -q -- "-----BEGIN PGP PUBLIC KEY BLOCK-----" "$QUILVEX_APT_KEY"; then
    gpg --batch --quiet --dearmor < "$QUILVEX_APT_KEY" > "$keyring"
  else
    cp "$QUILVEX_APT_KEY" "$keyring"
  fi
  chmod 0644 "$keyring"
  mkdir -p "$root/usr/share/quilvex/apt"
  # Never the builder's own QUILVEX_DEPLOYMENT (a demo's, say): the package's or the built-in one.
  env -u QUILVEX_DEPLOYMENT "$bundle/Contents/MacOS/quilvexctl" update apt-source \
    ${QUILVEX_PACKAGE_DEPLOYMENT:+--deployment "$QUILVEX_PACKAGE_DEPLOYMENT"} > "$root/usr/share/quilvex/apt/quilvex.sources"
  chmod 0644 "$root/usr/share/quilvex/apt/quilvex.sources"
fi

# The helpers' units.
sockets=() services=()
units=$root/lib/systemd/system
for h in "${HELPERS[@]}"; do
  program=$bundle/Contents/MacOS/$h
  [ -x "$program" ] || continue
  mkdir -p "$units"
  for kind in socket service; do
    if ! "$program" --print-unit "$kind" --bundle "$app" > "$units/$h.$kind" || [ ! -s "$units/$h.$kind" ]; then
      echo "make-deb: $h does not print its $kind unit (--print-unit $kind --bundle $app)" >&2
      exit 1
    fi
    chmod 0644 "$units/$h.$kind"
  done
  sockets+=("$h.socket")
  services+=("$h.service")
done

# Control files: dependencies from what the programs link.
mkdir -p "$stage/shlibs/debian" "$root/DEBIAN"
printf 'Source: quilvex\n\nPackage: quilvex\nArchitecture: any\n' > "$stage/shlibs/debian/control"
shlibs=$(cd "$stage/shlibs" && dpkg-shlibdeps -O --warnings=0 "${elves[@]}")
depends=${shlibs#shlibs:Depends=}
# Run-time files and programs the code uses without linking them: the MIME table, and
# deb-systemd-helper in the maintainer scripts.
depends="$depends, media-types, init-system-helpers (>= 1.52)"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/debian/control.in" > "$root/DEBIAN/control"
for script in postinst prerm postrm; do
  sed -e "s/@UNITS@/${sockets[*]}/" -e "s/@SOCKETS@/${sockets[*]}/" -e "s/@SERVICES@/${services[*]}/" \
    "$here/debian/$script.in" > "$root/DEBIAN/$script"
  chmod 0755 "$root/DEBIAN/$script"
done
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -newermt "@$epoch" -exec touch -h -d "@$epoch" {} +

deb=$out/quilvex_${version}_${arch}.deb
if [ "${QUILVEX_DEB_QUICK:-}" = 1 ]; then
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$root" "$deb" >/dev/null
  echo "$deb"
  exit 0
fi
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

# lintian: errors fail the package; the remaining warnings are explained in packaging/README.md.
lintian --info --fail-on error "$deb" > "$stage/lintian.txt" 2>&1 || {
  cat "$stage/lintian.txt" >&2
  exit 1
}
echo "$deb"
