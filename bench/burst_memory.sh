#!/bin/sh
# Memory after a burst of large request bodies: the Release brackmoor-compat
# started as `make run` starts it, its resident size idle, then 16 clients
# (each from its own loopback address, so each has its own share of the body
# budget) each sending BURST_BODIES heartbeat bodies of just under 1 MiB at
# once, the resident size when the burst ends, and again once the service has
# had BURST_SETTLE_SECONDS to give the memory back. The row reports how much
# of the burst's growth stays.
#
# Environment: SERVICE_BIN (required: folder of brackmoor-compat and
# brackmoor-demo-data), BUILD_DIR (required: work folder), BURST_BODIES
# (per client, default 8), BURST_SETTLE_SECONDS (default 3), BURST_PORT
# (loopback port, default 18490).
set -eu

fail() {
    echo "burst_memory: $*" >&2
    exit 1
}

: "${SERVICE_BIN:?SERVICE_BIN must name the folder of brackmoor-compat}"
: "${BUILD_DIR:?BUILD_DIR must name the build folder}"
BODIES="${BURST_BODIES:-8}"
SETTLE="${BURST_SETTLE_SECONDS:-3}"
PORT="${BURST_PORT:-18490}"
COMPAT="$SERVICE_BIN/brackmoor-compat"
DEMO_DATA="$SERVICE_BIN/brackmoor-demo-data"
[ -x "$COMPAT" ] || fail "no service program at $COMPAT: build the Release tree first (make bench)"
command -v curl >/dev/null 2>&1 || fail "curl is needed"
status=0
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/" || status=$?
[ "$status" -eq 7 ] || fail "port $PORT on 127.0.0.1 is busy; set BURST_PORT to a free port"

WORK="$(mktemp -d "$BUILD_DIR/burst.XXXXXX")"
SERVICE_PID=""
cleanup() {
    if [ -n "$SERVICE_PID" ]; then kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVICE_PID/status"; }

DEMO="$WORK/demo"
"$DEMO_DATA" --out "$DEMO" >/dev/null || fail "the demo data could not be written"
"$COMPAT" --listen 127.0.0.1 --port "$PORT" --corpus "$DEMO" \
    --data-dir "$DEMO/state" --catalogues "$DEMO/catalogues" \
    --jwt-key-file "$DEMO/secrets/jwt.key" \
    >"$WORK/service.out" 2>"$WORK/service.err" &
SERVICE_PID=$!
tries=0
until grep -q "^listening on http://127\.0\.0\.1:$PORT\$" "$WORK/service.out"; do
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service did not start: $(cat "$WORK/service.err")"
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || fail "the service did not report its address within a minute"
    sleep 0.1
done

# A JSON body of just under 1 MiB: one long string member.
head -c 1040000 /dev/zero | tr '\0' 'a' | awk '{ printf "{\"xpos\":1,\"pad\":\"%s\"}", $0 }' >"$WORK/body.json"
idle=$(rss_kib)
CLIENTS=""
client=1
while [ "$client" -le 16 ]; do
    (
        n=0
        while [ "$n" -lt "$BODIES" ]; do
            curl -s -o /dev/null --max-time 60 --interface "127.0.0.$((client + 1))" \
                -H 'Host: game.brackmoor.test' -H 'Content-Type: application/json' \
                -H 'X-Qrn-Session: burst' --data-binary "@$WORK/body.json" \
                "http://127.0.0.1:$PORT/json/vur-01-00/Quarn_GameClient/heartbeat" || true
            n=$((n + 1))
        done
    ) &
    CLIENTS="$CLIENTS $!"
    client=$((client + 1))
done
for pid in $CLIENTS; do wait "$pid"; done
burst=$(rss_kib)
sleep "$SETTLE"
settled=$(rss_kib)
awk -v idle="$idle" -v burst="$burst" -v settled="$settled" -v settle="$SETTLE" -v bodies="$BODIES" 'BEGIN {
    grown = burst - idle
    kept = settled - idle
    share = 0
    if (grown > 0) share = kept / grown
    printf "burst memory: 16 clients x %s bodies of 1 MiB: RSS idle %.1f MiB, at the burst'\''s end %.1f MiB, %s s later %.1f MiB (%.3f of the growth kept)\n",
        bodies, idle / 1024, burst / 1024, settle, settled / 1024, share
}'
