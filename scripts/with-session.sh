#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with its own gnome-keyring Secret Service,
# whose "login" collection (the default one) is created and unlocked with a throwaway password.
# The keyring lives in a temporary folder removed afterwards, so test runs never touch the
# user's keyring and pass the same way on a fresh machine, in a container (also as root) and
# in CI.
#   scripts/with-session.sh COMMAND [ARGS...]
# Nested calls reuse the session they are in. QUILVEX_USE_SESSION_BUS=1 runs the command on
# the session bus that is already there instead (it must provide a Secret Service).
set -euo pipefail

if [ -n "${QUILVEX_IN_SESSION:-}" ] || [ "${QUILVEX_USE_SESSION_BUS:-}" = 1 ]; then
  exec "$@"
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
done

if [ -z "${QUILVEX_SESSION_STARTED:-}" ]; then
  export QUILVEX_SESSION_STARTED=1
  # The bus daemon complains that it may not raise its file limit; that is harmless.
  exec dbus-run-session -- bash "$0" "$@"
fi
unset QUILVEX_SESSION_STARTED

# From here on we are inside the private bus: start the keyring against a throwaway home.
home=$(mktemp -d "${TMPDIR:-/tmp}/quilvex-keyring.XXXXXX")
cleanup() { rm -rf "$home"; }
trap cleanup EXIT
mkdir -p "$home/data" "$home/run" "$home/config" "$home/cache"
chmod 700 "$home/run"

bus_call() {
  dbus-send --session --print-reply=literal --reply-timeout=2000 "$@" 2>/dev/null
}

# A service started by bus activation (should the keyring daemon go away) must not reach the
# user's real keyring either.
bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.UpdateActivationEnvironment \
  "dict:string:string:HOME,$home,XDG_DATA_HOME,$home/data,XDG_RUNTIME_DIR,$home/run,XDG_CONFIG_HOME,$home/config,XDG_CACHE_HOME,$home/cache" \
  >/dev/null || true

# --unlock reads the password on standard input, creates the "login" keyring with it when
# there is none, makes it the default collection and unlocks it; the daemon then forks away
# and stops when the bus does.
if ! printf 'quilvex-test\n' | HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
  echo "$0: gnome-keyring-daemon did not start" >&2
  exit 1
fi

# Wait (up to 10 s) until the default collection answers and is unlocked: the daemon claims
# its bus name a little after the fork, and a call made earlier would activate a second one.
ready=
for _ in $(seq 1 100); do
  if bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true &&
     bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked |
      grep -q false; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "$0: the Secret Service did not come up with an unlocked default collection" >&2
  exit 1
fi

export QUILVEX_IN_SESSION=1
# Tests may look into the keyring's files (to show that no secret is kept there in the clear).
export QUILVEX_TEST_KEYRING_DIR="$home/data/keyrings"
status=0
"$@" || status=$?
exit "$status"
