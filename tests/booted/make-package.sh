#!/usr/bin/env bash
# Builds the package the booted tests install (and the package test checks): one Release build
# in BUILD_DIR, kept between runs so that ninja and ccache reuse it.
#   make-package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the booted tests need root; no package made for them"; exit 77; }
start=$SECONDS
deb=$(QUILVEX_NINJA_JOBS=${QUILVEX_NINJA_JOBS:-2} "$src/scripts/package.sh" "$build" | tail -n 1)
echo "package: $deb (made in $((SECONDS - start)) s)"
