#!/bin/sh
# HTTP load benchmark: wrk with 64 connections against the service's /health,
# its ~20 KB replayed route and the public detail of a lodge with 64 placed
# trophies, and, in the same run, against nginx serving the same bytes from a
# throw-away configuration on another loopback port. Prints requests per
# second and latency percentiles of each, and the ratios of the service to
# nginx (targets: 0.7 or better on the replayed route, 1.0 or better on the
# lodge detail).
#
# The lodge's account is made first by brackmoor-lodge-bench-seed through a
# service of its own (64 harvests, taxidermy, the lodge bought and filled).
#
# Environment: BUILD_DIR (required; binaries in $BUILD_DIR/bin),
# BENCH_DURATION (wrk duration, default 10s), BENCH_THREADS (wrk threads,
# default 4), BENCH_CONNECTIONS (default 64), NGINX (default /usr/sbin/nginx).
set -eu

: "${BUILD_DIR:?BUILD_DIR must name the build folder}"
DURATION="${BENCH_DURATION:-10s}"
THREADS="${BENCH_THREADS:-4}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
NGINX="${NGINX:-/usr/sbin/nginx}"
COMPAT="$BUILD_DIR/bin/brackmoor-compat"
DEMO_DATA="$BUILD_DIR/bin/brackmoor-demo-data"
LODGE_SEED="$BUILD_DIR/bin/brackmoor-lodge-bench-seed"
# The demo corpus's large route on the static-content host of the built-in host table.
ROUTE_HOST="static.brackmoor.test"
ROUTE_PATH="/launcher/field-guide.html"
# The public lodge reads are answered on the engine API host.
LODGE_HOST="engine.brackmoor.test"
LODGE_TYPE="application/vnd.game.user.trophy_lodge.lodge+json"

# Whether a child process still runs (a dead, unreaped one does not).
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

fail() {
    echo "http_load: $*" >&2
    exit 1
}

for tool in wrk curl "$NGINX" "$COMPAT" "$DEMO_DATA" "$LODGE_SEED"; do
    command -v "$tool" >/dev/null 2>&1 || fail "missing $tool"
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/http_load.XXXXXX")"
SERVICE_PID=""
LODGE_PID=""
NGINX_PID=""
cleanup() {
    if [ -n "$SERVICE_PID" ]; then kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
    if [ -n "$LODGE_PID" ]; then kill -TERM "$LODGE_PID" 2>/dev/null || true; wait "$LODGE_PID" 2>/dev/null || true; fi
    if [ -n "$NGINX_PID" ]; then kill -QUIT "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# start_service <name> <arguments...>: starts the service in the background
# (its PID in STARTED_PID) and waits for the port it reports (STARTED_PORT).
start_service() {
    name="$1"
    shift
    "$COMPAT" "$@" --listen 127.0.0.1 --port 0 >"$WORK/$name.out" 2>"$WORK/$name.err" &
    STARTED_PID=$!
    STARTED_PORT=""
    tries=0
    while [ -z "$STARTED_PORT" ]; do
        alive "$STARTED_PID" || fail "the $name service did not start: $(cat "$WORK/$name.err")"
        STARTED_PORT="$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$WORK/$name.out")"
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || fail "the $name service did not report its port"
        [ -n "$STARTED_PORT" ] || sleep 0.1
    done
}

# --- the service over the demo corpus -------------------------------------
"$DEMO_DATA" --out "$WORK/corpus" >/dev/null
start_service service --corpus "$WORK/corpus"
SERVICE_PID=$STARTED_PID
SERVICE_PORT=$STARTED_PORT
SERVICE="http://127.0.0.1:$SERVICE_PORT"

mkdir -p "$WORK/www/launcher"
# nginx workers run as an unprivileged user when started by root.
chmod 755 "$WORK" "$WORK/www" "$WORK/www/launcher"
BODY="$WORK/www/launcher/field-guide.html"
code="$(curl -s --max-time 5 -o "$BODY" -w '%{http_code}' -H "Host: $ROUTE_HOST" "$SERVICE$ROUTE_PATH")"
[ "$code" = 200 ] || fail "the replayed route answered $code"
# nginx serves the corpus's own body file; the service must answer the same bytes.
CORPUS_BODY=""
for f in "$WORK"/corpus/bodies/*; do
    if [ -f "$f" ] && cmp -s "$f" "$BODY"; then CORPUS_BODY="$f"; break; fi
done
[ -n "$CORPUS_BODY" ] || fail "the replayed body matches no body file of the corpus"
cp "$CORPUS_BODY" "$BODY"
BODY_BYTES="$(wc -c <"$BODY" | tr -d ' ')"

# --- the lodge detail: 64 placed trophies read by the public route --------
"$LODGE_SEED" --out "$WORK/lodge" >"$WORK/lodge-seed.out" 2>"$WORK/lodge-seed.err" ||
    fail "the lodge seed failed: $(cat "$WORK/lodge-seed.err")"
. "$WORK/lodge/lodge.env"
start_service lodge --corpus "$WORK/lodge/demo" --data-dir "$WORK/lodge/data" \
    --catalogues "$WORK/lodge/demo/catalogues" --trophy-lodge-enabled
LODGE_PID=$STARTED_PID
LODGE_SERVICE="http://127.0.0.1:$STARTED_PORT"
LODGE_PATH="/game/user/$LODGE_USER_ID/lodges/$LODGE_ID"
mkdir -p "$WORK/www/game/user/$LODGE_USER_ID/lodges"
chmod 755 "$WORK/www/game" "$WORK/www/game/user" "$WORK/www/game/user/$LODGE_USER_ID" \
    "$WORK/www/game/user/$LODGE_USER_ID/lodges"
LODGE_BODY="$WORK/www$LODGE_PATH"
code="$(curl -s --max-time 5 -o "$LODGE_BODY" -w '%{http_code}' -H "Host: $LODGE_HOST" "$LODGE_SERVICE$LODGE_PATH")"
[ "$code" = 200 ] || fail "the lodge detail answered $code"
chmod 644 "$LODGE_BODY"
LODGE_BYTES="$(wc -c <"$LODGE_BODY" | tr -d ' ')"

# --- nginx on another loopback port, in the foreground ---------------------
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
write_nginx_conf() {
    cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    types { text/html html; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/tmp/body;
    proxy_temp_path $WORK/nginx/tmp/proxy;
    fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
    scgi_temp_path $WORK/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$1;
        root $WORK/www;
        location /game/ { default_type $LODGE_TYPE; }
    }
}
EOF
}
# Tries a few ports next to the service's; a taken one makes nginx exit.
NGINX_PORT=""
for candidate in 1 2 3 4 5 6 7 8; do
    port=$((SERVICE_PORT + candidate))
    [ "$port" -lt 65536 ] || port=$((SERVICE_PORT - candidate))
    write_nginx_conf "$port"
    "$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx.err" &
    NGINX_PID=$!
    tries=0
    while alive "$NGINX_PID"; do
        if curl -s --max-time 5 -o "$WORK/nginx_body" "http://127.0.0.1:$port$ROUTE_PATH" 2>/dev/null; then
            NGINX_PORT=$port
            break
        fi
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "nginx did not answer"
        sleep 0.1
    done
    [ -z "$NGINX_PORT" ] || break
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
done
[ -n "$NGINX_PORT" ] || fail "nginx did not start: $(cat "$WORK/nginx.err" 2>/dev/null)"
cmp -s "$WORK/nginx_body" "$BODY" || fail "nginx serves another body"
curl -s --max-time 5 -o "$WORK/nginx_lodge" "http://127.0.0.1:$NGINX_PORT$LODGE_PATH" || fail "nginx did not serve the lodge"
cmp -s "$WORK/nginx_lodge" "$LODGE_BODY" || fail "nginx serves another lodge body"

# --- load ------------------------------------------------------------------
# run <label> <url> [Host header]: prints one result line and keeps the rate.
run() {
    label="$1"
    url="$2"
    out="$WORK/wrk.$label"
    if [ $# -ge 3 ]; then
        wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Host: $3" "$url" >"$out"
    else
        wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$out"
    fi
    awk -v label="$label" '
        /^Requests\/sec:/ { rps = $2 }
        /^ *50%/ { p50 = $2 } /^ *75%/ { p75 = $2 } /^ *90%/ { p90 = $2 } /^ *99%/ { p99 = $2 }
        /Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { sub(/^ *Socket errors: */, ""); errs = $0 }
        END {
            printf "%-16s %12.0f req/s   p50 %-9s p75 %-9s p90 %-9s p99 %-9s", label, rps, p50, p75, p90, p99
            if (bad != "") printf "  non-2xx: %s", bad
            if (errs != "") printf "  socket errors: %s", errs
            printf "\n"
        }' "$out"
    awk '/^Requests\/sec:/ { print $2 }' "$out" >"$WORK/rps.$label"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION each; replayed body $BODY_BYTES bytes, lodge detail $LODGE_BYTES bytes"
run service-health "$SERVICE/health"
run service-replay "$SERVICE$ROUTE_PATH" "$ROUTE_HOST"
run nginx-static "http://127.0.0.1:$NGINX_PORT$ROUTE_PATH"
run service-lodge "$LODGE_SERVICE$LODGE_PATH" "$LODGE_HOST"
run nginx-lodge "http://127.0.0.1:$NGINX_PORT$LODGE_PATH"

# ratio <label> <service label> <nginx label> <target>
ratio() {
    awk -v label="$1" -v s="$(cat "$WORK/rps.$2")" -v n="$(cat "$WORK/rps.$3")" -v t="$4" 'BEGIN {
        if (n <= 0) { printf "ratio service/nginx on the %s: n/a\n", label; exit }
        r = s / n
        printf "ratio service/nginx on the %s: %.2f (target %.2f: %s)\n", label, r, t, (r >= t ? "met" : "NOT met")
    }'
}
ratio "replayed route" service-replay nginx-static 0.7
ratio "lodge detail" service-lodge nginx-lodge 1.0
