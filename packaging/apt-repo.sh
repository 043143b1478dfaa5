#!/usr/bin/env bash
# Makes (or remakes) the signed apt repository of our packages from built .deb files.
#   packaging/apt-repo.sh --signing-key KEY [--valid-days N] [--date EPOCH] REPO_DIR DEB...
#   packaging/apt-repo.sh --new-key KEY          makes a signing key (ed25519) into KEY (0600),
#                                                its public half into KEY.pub.asc
# KEY is an exported OpenPGP secret key (armored or binary), given at publish time: it is
# imported into a keyring of this run's own, which is removed afterwards, so no private key
# lives in the repository folder or in a GnuPG home of the machine.
#
# REPO_DIR gets, for the suite "stable", component "main", architecture of each package:
#   pool/main/q/<package>/<file>.deb           the packages (earlier ones already there stay)
#   dists/stable/main/binary-<arch>/Packages   and Packages.gz, made by apt-ftparchive
#   dists/stable/Release                       digests of the above, Date and Valid-Until
#   dists/stable/InRelease, Release.gpg        Release signed inline and detached
#   quilvex-archive-keyring.gpg                the public key (binary), for the package's Signed-By
# Each file is replaced atomically (written beside it, then renamed): apt on another machine
# never reads a half-written index. Valid-Until (default 30 days after the date) makes apt
# refuse a stale copy of the repository that a mirror or an attacker keeps serving.
set -euo pipefail

usage() {
  echo "usage: apt-repo.sh --signing-key KEY [--valid-days N] [--date EPOCH] REPO_DIR DEB..." >&2
  echo "       apt-repo.sh --new-key KEY" >&2
  exit 2
}

# A keyring of this run's own, removed at exit.
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 0700 "$work/gnupg"
gpg() { command gpg --homedir "$work/gnupg" --batch --quiet --no-tty "$@"; }

if [ "${1:-}" = --new-key ]; then
  [ $# -eq 2 ] || usage
  gpg --passphrase '' --quick-gen-key "Quilvex packages" ed25519 sign 2y
  (umask 077 && gpg --armor --export-secret-keys > "$2.partial") && mv -f "$2.partial" "$2"
  gpg --armor --export > "$2.pub.asc"
  exit 0
fi

key="" valid_days=30 date_epoch=$(date +%s)
while [ $# -gt 0 ]; do
  case $1 in
    --signing-key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --valid-days) [ $# -ge 2 ] || usage; valid_days=$2; shift 2 ;;
    --date) [ $# -ge 2 ] || usage; date_epoch=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$key" ] && [ $# -ge 1 ] || usage
[[ $valid_days =~ ^[0-9]+$ ]] && [[ $date_epoch =~ ^-?[0-9]+$ ]] || usage
[ -r "$key" ] || { echo "apt-repo: cannot read the signing key $key" >&2; exit 1; }
repo=$1
shift
for deb in "$@"; do
  dpkg-deb --field "$deb" Package >/dev/null 2>&1 || { echo "apt-repo: $deb is not a Debian package" >&2; exit 1; }
done
mkdir -p "$repo"
repo=$(cd "$repo" && pwd)

suite=stable
component=main
gpg --import "$key" 2>/dev/null || { echo "apt-repo: $key holds no usable OpenPGP key" >&2; exit 1; }
fingerprint=$(gpg --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fingerprint" ] || { echo "apt-repo: $key holds no secret key" >&2; exit 1; }

# Writes standard input to FILE through a temporary file beside it.
replace() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat > "$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$1"
}

# Pool files get Debian's own names (the version without its epoch): apt-ftparchive picks a
# package's architecture by the file's name.
for deb in "$@"; do
  name=$(dpkg-deb --field "$deb" Package)
  version=$(dpkg-deb --field "$deb" Version)
  arch=$(dpkg-deb --field "$deb" Architecture)
  dir=$repo/pool/$component/${name:0:1}/$name
  mkdir -p "$dir"
  replace "$dir/${name}_${version#*:}_$arch.deb" < "$deb"
done

cd "$repo"
archs=$(find pool -name '*.deb' -exec dpkg-deb --field {} Architecture \; | sort -u | tr '\n' ' ')
archs=${archs% }
[ -n "$archs" ] || { echo "apt-repo: the pool holds no package" >&2; exit 1; }
for arch in $archs; do
  dir=dists/$suite/$component/binary-$arch
  mkdir -p "$dir"
  # Packages of this architecture and "all"; paths relative to the repository's root.
  apt-ftparchive --arch "$arch" packages "pool/$component" > "$work/Packages"
  replace "$dir/Packages" < "$work/Packages"
  gzip -9n < "$work/Packages" | replace "$dir/Packages.gz"
done

stamp() { LC_ALL=C date -u -R -d "@$1"; }
# apt-ftparchive counts Valid-Until from its own clock ("ValidTime" seconds from now).
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Quilvex \
  -o APT::FTPArchive::Release::Label=Quilvex \
  -o APT::FTPArchive::Release::Suite=$suite \
  -o APT::FTPArchive::Release::Codename=$suite \
  -o "APT::FTPArchive::Release::Architectures=$archs" \
  -o APT::FTPArchive::Release::Components=$component \
  -o "APT::FTPArchive::Release::Description=Quilvex packages" \
  -o "APT::FTPArchive::Release::Date=$(stamp "$date_epoch")" \
  -o "APT::FTPArchive::Release::ValidTime=$((date_epoch + valid_days * 86400 - $(date +%s)))" \
  release "dists/$suite" > "$work/Release"
gpg --local-user "$fingerprint" --digest-algo SHA512 --clearsign -o "$work/InRelease" "$work/Release"
gpg --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign -o "$work/Release.gpg" "$work/Release"
gpg --export "$fingerprint" > "$work/keyring.gpg"
# The indexes went first: a client that reads the new InRelease finds what it names.
replace "dists/$suite/Release" < "$work/Release"
replace "dists/$suite/Release.gpg" < "$work/Release.gpg"
replace "dists/$suite/InRelease" < "$work/InRelease"
replace quilvex-archive-keyring.gpg < "$work/keyring.gpg"
echo "$repo"
