#!/usr/bin/env bash
# A cold build as scripts/test.sh makes it (AddressSanitizer + UndefinedBehaviorSanitizer,
# RelWithDebInfo), from an empty build folder and without ccache, then optionally the tests.
# Reports the wall time, the CPU time of every compile and link (user + system), and where that
# CPU time went: by kind of step, by target and the heaviest translation units.
#
#   bench/build/cold.sh [BUILD_DIR] [--tests] [extra cmake -D options...]
# BUILD_DIR defaults to build-cold (removed first). Run on an idle machine for the wall time;
# on a loaded one the CPU figures still compare. QUILVEX_COLD_TARGETS builds only those targets;
# QUILVEX_COLD_JOBS sets ninja's -j (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-cold}
shift || true
tests=0
if [ "${1:-}" = "--tests" ]; then tests=1; shift; fi
jobs=${QUILVEX_COLD_JOBS:-$(nproc)}

rm -rf "$dir"
mkdir -p "$dir"
log=$(realpath "$dir")/cpu.log
: > "$log"
launcher="$PWD/bench/build/cpu_launcher.sh;$log"
export CCACHE_DISABLE=1
start=$(date +%s.%N)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILVEX_SANITIZE=address,undefined \
  "-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher" \
  "-DCMAKE_CXX_LINKER_LAUNCHER=$launcher" "$@" >/dev/null
# shellcheck disable=SC2086
ninja -C "$dir" -j"$jobs" ${QUILVEX_COLD_TARGETS:-} >"$dir/ninja.out"
built=$(date +%s.%N)
if [ "$tests" = 1 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
  ./scripts/with-session.sh ctest --test-dir "$dir" -j2 >"$dir/ctest.out" 2>&1 || true
  tail -3 "$dir/ctest.out"
fi
done_at=$(date +%s.%N)

awk -v wall_build="$(echo "$built - $start" | bc)" -v wall_all="$(echo "$done_at - $start" | bc)" '
  # The time(1) line "user sys wall output"; a line of its own before it means the command failed.
  NF < 4 { next }
  {
    cpu = $1 + $2; total += cpu; n++
    out = $4
    kind = out ~ /\.gch$/ ? "precompiled headers" : out ~ /\.o$/ ? (out ~ /^tests\// ? "compile tests/" : "compile other") : "link"
    bykind[kind] += cpu; count[kind]++
    t = out
    if (match(t, /CMakeFiles\/[^\/]+\.dir/)) t = substr(t, RSTART + 11, RLENGTH - 15); else sub(/.*\//, "", t)
    bytarget[t] += cpu
    unit[out] = cpu
  }
  END {
    printf "wall: build %.0f s, with tests %.0f s\n", wall_build, wall_all
    printf "CPU of compiles and links: %.0f s (%.1f min) in %d steps\n", total, total / 60, n
    for (k in bykind) printf "  %-20s %4d steps %7.0f s\n", k, count[k], bykind[k]
    print "heaviest targets (CPU s):"
    for (t in bytarget) printf "%8.0f  %s\n", bytarget[t], t | "sort -rn | head -15"
    close("sort -rn | head -15")
    print "heaviest steps (CPU s):"
    for (u in unit) printf "%8.1f  %s\n", unit[u], u | "sort -rn | head -15"
  }' "$log"
