#!/usr/bin/env bash
# Installs the dependencies, builds every test under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them through CTest. A sanitizer finding fails the run.
#   scripts/test.sh            ASan + UBSan build in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/
#   extra arguments after the options go to ctest (e.g. -R Ring)
set -euo pipefail
cd "$(dirname "$0")/.."
san="address,undefined"
dir="build-asan"
skip=()
if [ "${1:-}" = "--tsan" ]; then
  san="thread"; dir="build-tsan"; shift
  # GTK, GDK and WebKitGTK are not built with ThreadSanitizer: it reports GDK's own lock
  # handling as races in every test that opens a display. Those run in the default build.
  skip=(-LE desktop)
fi
./scripts/install-deps.sh
# Test builds carry the test-only hooks (the tunnel's key log for the packet analyser).
QUILVEX_SANITIZE="$san" ./scripts/build.sh "$dir" -DQUILVEX_TEST_HOOKS=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
# Tests that need a session bus and a Secret Service get their own private ones.
exec ./scripts/with-session.sh ctest --test-dir "$dir" --output-on-failure -j2 "${skip[@]}" "$@"
