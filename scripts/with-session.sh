#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (a throwaway
# password), unless a session bus is already there. Keeps test runs off the user's keyring.
set -euo pipefail
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${QUILVEX_PRIVATE_SESSION:-}" ]; then
  exec "$@"
fi
if [ -z "${QUILVEX_IN_SESSION:-}" ]; then
  export QUILVEX_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'kill "${GKR_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'quilvex-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
GKR_PID=${GNOME_KEYRING_PID:-}
unset XDG_DATA_HOME
"$@"
