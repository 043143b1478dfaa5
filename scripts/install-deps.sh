#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian 12's archive.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-dev
  libzip-dev zip unzip libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nginx-light dnsdist bind9-dnsutils knot-dnsutils wrk dnsperf linux-perf strace bc
  valgrind media-types iproute2 procps python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth x11-apps imagemagick libglib2.0-bin at-spi2-core fonts-dejavu-core fonts-wqy-microhei xdotool
  # The tunnel's data path and network settings: peers, captures and the firewall in namespace tests.
  iperf3 tshark tcpdump nftables iputils-ping
  # A stand-in for systemd-resolved on a test bus (util-linux gives setpriv).
  python3-gi util-linux
  # The Debian package and its checks.
  dpkg-dev fakeroot lintian appstream debootstrap mmdebstrap
  # The signed apt repository of the package: its index files and signatures.
  apt-utils gnupg gpgv
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Servers are used as test peers only; keep their packages from starting system services.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
