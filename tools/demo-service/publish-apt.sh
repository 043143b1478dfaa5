#!/usr/bin/env bash
# The demo service's apt repository: the package of the built bundle at VERSION, made with the
# package's own tools (packaging/make-deb.sh, quickly: no lintian) and published signed with
# the state folder's own key, made on first use as the bundle release key is.
#   publish-apt.sh STATE_DIR BUNDLE DEPLOYMENT VERSION
# DEPLOYMENT is the demo's deployment file: the package's apt source names the demo's
# repository. Only the newest package stays in the pool. Prints the package's version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packaging=$here/../../packaging
[ $# -eq 4 ] || { echo "usage: publish-apt.sh STATE_DIR BUNDLE DEPLOYMENT VERSION" >&2; exit 2; }
state=$1 bundle=$2 deployment=$3 version=$4
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "publish-apt: $version is not a version" >&2; exit 2; }
apt=$state/apt
mkdir -p "$apt"
chmod 0700 "$apt"
[ -s "$apt/signing-key.asc" ] || "$packaging/apt-repo.sh" --new-key "$apt/signing-key.asc"
work=$(mktemp -d "$apt/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a "$bundle" "$work/quilvex.app"
python3 - "$work/quilvex.app/Contents/Info.plist" "$version" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
info["CFBundleShortVersionString"] = sys.argv[2]
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
PY
deb=$(QUILVEX_DEB_QUICK=1 QUILVEX_APT_KEY=$apt/signing-key.asc.pub.asc QUILVEX_PACKAGE_DEPLOYMENT=$deployment \
      "$packaging/make-deb.sh" "$work/quilvex.app" "$work" "$work/stage" | tail -n 1)
rm -f "$apt"/repo/pool/main/q/quilvex/*.deb
"$packaging/apt-repo.sh" --signing-key "$apt/signing-key.asc" "$apt/repo" "$deb" >/dev/null
dpkg-deb --field "$deb" Version
