#!/usr/bin/env bash
# Makes (or finds in the cache) the root file systems of the booted tests, once per run.
#   make-roots.sh SOURCE_DIR BUILD_DIR VARIANT...
set -euo pipefail
src=$1
build=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testbed.sh"
. "$here/steps.sh"
tb_need_root
deb=$(tb_find_deb "$build")
for v in "$@"; do
  start=$SECONDS
  tb_root "$v" "$deb" >/dev/null
  echo "$v: ready in $((SECONDS - start)) s"
done
