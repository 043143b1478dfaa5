# Shared by the proxy's benchmark scripts (sourced from the repository root): a work folder
# removed at exit with every process in PIDS, free and ready ports, the test certificates, and
# the proxy under test ($TOOL: quilvexctl or quilvexctl_proxy_bench).
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers (nobody) read the page
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 not ready" >&2; exit 1; }

# A CA and the origin's certificate for svc.test, made now: $WORK/{ca,leaf}.pem, leaf.key.
make_certs() {
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Bench CA' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
printf 'subjectAltName=DNS:svc.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$WORK/leaf.ext"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=svc.test' \
  -keyout "$WORK/leaf.key" -out "$WORK/leaf.csr" 2>/dev/null
openssl x509 -req -days 2 -in "$WORK/leaf.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -set_serial 7 \
  -extfile "$WORK/leaf.ext" -out "$WORK/leaf.pem" 2>/dev/null
}

start_quilvex() { # name extra args...; reaches the origin on port $ORIGIN; sets QPORT and QPID; the log goes to $WORK/<name>.err
  local name=$1; shift
  "$TOOL" proxy serve --service-host svc.test --ca-file "$WORK/ca.pem" --port "$ORIGIN" "$@" > "$WORK/$name.out" 2>"$WORK/$name.err" &
  QPID=$!; PIDS+=($QPID)
  for _ in $(seq 200); do grep -q listening "$WORK/$name.out" 2>/dev/null && break; sleep 0.05; done
  QPORT=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/$name.out" | head -1)
  [ -n "$QPORT" ] || { echo "proxy did not start" >&2; cat "$WORK/$name.err" >&2; exit 1; }
}
stop_quilvex() { # pid name
  kill -TERM "$1"; wait "$1" 2>/dev/null || true; sed "s/^quilvexctl proxy: /    $2: /" "$WORK/$2.err"
}

