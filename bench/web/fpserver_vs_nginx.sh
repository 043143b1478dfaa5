#!/usr/bin/env bash
# Requests per second for "/index.html" of the front page: our server against nginx serving
# the same file, one after the other in one run, each on a loopback port chosen by the system.
#   bench/web/fpserver_vs_nginx.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [SERVER_THREADS]
# BUILD_DIR: a Release build with -DQUILVEX_BENCH=ON (default build-rel, as in the README).
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../../build-rel}" && pwd)
secs=${2:-10}
conns=${3:-32}
threads=${4:-1}
app="$build/quilvex.app"
assets="$app/Contents/Resources/FPAssets"
serve="$build/bench/web/fpserver_serve"
[ -f "$assets/index.html" ] || { echo "no $assets/index.html: build quilvex_bundle" >&2; exit 1; }
[ -x "$serve" ] || { echo "no $serve: configure with -DQUILVEX_BENCH=ON and build it" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
fp_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$fp_pid" ] && kill "$fp_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

run_wrk() {  # name url
  echo "== $1: $2 ($secs s, $conns connections)"
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$2" | grep -E "Requests/sec|Latency  |50%|99%|Non-2xx|Socket errors"
}

# Our server (kept alive by an open pipe on its standard input).
mkfifo "$work/in"
"$serve" "$app" "$threads" <"$work/in" >"$work/port" &
fp_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
fp_port=$(head -1 "$work/port")

# nginx: one worker, no access log, the same file.
ng_port=$(free_port)
mkdir -p "$work/nginx/root" "$work/nginx/tmp"
cp "$assets/index.html" "$work/nginx/root/index.html"
chmod -R a+rX "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  types { text/html html; }
  server {
    listen 127.0.0.1:$ng_port;
    root $work/nginx/root;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$ng_port/index.html" >/dev/null 2>&1 && break; sleep 0.05; done

echo "index.html: $(stat -c %s "$assets/index.html") bytes; server threads / nginx workers: $threads"
run_wrk "FPServer" "http://127.0.0.1:$fp_port/index.html"
run_wrk "nginx" "http://127.0.0.1:$ng_port/index.html"
exec 3>&-
