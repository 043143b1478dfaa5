#!/usr/bin/env bash
# Builds the bundle in Release (no sanitizers, no tests) and makes the Debian package from it.
#   scripts/package.sh [BUILD_DIR] [OUTPUT_DIR]     defaults: build-pkg, the build folder
# Prints the path of quilvex_<version>_<arch>.deb; lintian's report is in BUILD_DIR/lintian.txt.
# Installed layout: the bundle at /opt/quilvex/quilvex.app (root-owned), quilvex and quilvexctl
# in /usr/bin, the helpers' systemd units in /lib/systemd/system. Files and texts that go
# into the package live in packaging/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-pkg}
case $build in /*) ;; *) build=$src/$build ;; esac
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all), without its
# debugging and path-mapping options, which would only be stripped again and defeat ccache.
hardening_c="-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
hardening_ld="-Wl,-z,relro -Wl,-z,now"
# -O2 as Debian builds its packages: the bundle is not the benchmark build, and it compiles faster.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILVEX_SANITIZE= -DQUILVEX_TESTS=OFF \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS="$hardening_c" -DCMAKE_CXX_FLAGS="$hardening_c" \
  -DCMAKE_EXE_LINKER_FLAGS="$hardening_ld" >/dev/null
ninja -C "$build" ${QUILVEX_NINJA_JOBS:+-j"$QUILVEX_NINJA_JOBS"} quilvex_app_bundle

exec "$src/packaging/make-deb.sh" "$build/quilvex.app" "$out" "$build/deb"
