#!/bin/sh
# How many hunters one machine holds: the Release brackmoor-compat started as
# `make run` starts it (the same switches, fresh demo data and data folder),
# N accounts launched and connected, then three rounds
# of a closed loop of C kept-alive client connections sending what hunting
# players send, each round followed by the durable-replace floor of the
# documents the accounts reached. The driver (brackmoor-hunters-bench) states
# the request mix and prints the figures and the target ratios.
#
# One service per configuration of HUNTERS_RUNS, each "hunters:bound:target":
# that many accounts against a service started with --max-open-states bound,
# heartbeats/s wanted over the floor. By default 1,000 hunters at the default
# bound of 256 (0.5), at a bound that holds them (0.7), and 4,000 at 4,096
# (0.5).
#
# Setup seeds the accounts before the service starts: brackmoor-hunters-seed
# registers hunter0..N-1 with a web session each into the data folder's
# account database, through the project's account service on the cheapest
# password profile the service accepts, under the testing policy of the
# demo catalogues. Through the service each registration and each sign-in
# costs one full-profile scrypt (a sign-in upgrades a cheaper envelope),
# minutes per thousand accounts. Launch, connect and the measured rounds go
# through the service.
#
# Environment: SERVICE_BIN (required: folder of brackmoor-compat and
# brackmoor-demo-data), BUILD_DIR (required: the driver and the seeder are in
# $BUILD_DIR/bin),
# HUNTERS_RUNS (default "1000:256:0.5 1000:1024:0.7 4000:4096:0.5"; hunters
# at most 4096, the service's cap of live game sessions),
# HUNTERS_CONNECTIONS (default 64),
# HUNTERS_SECONDS (per round, default 20), HUNTERS_FLOOR_SECONDS (default 5),
# HUNTERS_PORT (loopback port, default 18480), HUNTERS_SETUP_THREADS (default 8).
set -eu

fail() {
    echo "hunters: $*" >&2
    exit 1
}

: "${SERVICE_BIN:?SERVICE_BIN must name the folder of brackmoor-compat}"
: "${BUILD_DIR:?BUILD_DIR must name the build folder}"
RUNS="${HUNTERS_RUNS:-1000:256:0.5 1000:1024:0.7 4000:4096:0.5}"
CONNECTIONS="${HUNTERS_CONNECTIONS:-64}"
SECONDS_PER_ROUND="${HUNTERS_SECONDS:-20}"
FLOOR_SECONDS="${HUNTERS_FLOOR_SECONDS:-5}"
PORT="${HUNTERS_PORT:-18480}"
SETUP_THREADS="${HUNTERS_SETUP_THREADS:-8}"
COMPAT="$SERVICE_BIN/brackmoor-compat"
DEMO_DATA="$SERVICE_BIN/brackmoor-demo-data"
DRIVER="$BUILD_DIR/bin/brackmoor-hunters-bench"
SEED="$BUILD_DIR/bin/brackmoor-hunters-seed"

[ -x "$COMPAT" ] || fail "no service program at $COMPAT: build the Release tree first (make bench)"
[ -x "$DEMO_DATA" ] || fail "no demo data writer at $DEMO_DATA: build the Release tree first (make bench)"
[ -x "$DRIVER" ] || fail "no driver at $DRIVER: build the benchmark tree first (make bench)"
[ -x "$SEED" ] || fail "no seeder at $SEED: build the benchmark tree first (make bench)"
command -v curl >/dev/null 2>&1 || fail "curl is needed to check the port"
case "$PORT" in
    '' | *[!0-9]*) fail "HUNTERS_PORT must be a port number, not '$PORT'" ;;
esac
[ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || fail "HUNTERS_PORT must be 1 to 65535, not $PORT"
# curl's exit status 7: nothing accepted the connection.
status=0
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/" || status=$?
[ "$status" -eq 7 ] || fail "port $PORT on 127.0.0.1 is busy: something already listens there; set HUNTERS_PORT to a free port"

WORK="$(mktemp -d "$BUILD_DIR/hunters.XXXXXX")"
SERVICE_PID=""
DRIVER_PID=""
cleanup() {
    if [ -n "$DRIVER_PID" ]; then kill -TERM "$DRIVER_PID" 2>/dev/null || true; wait "$DRIVER_PID" 2>/dev/null || true; fi
    if [ -n "$SERVICE_PID" ]; then kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Whether a child process still runs (a dead, unreaped one does not).
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"
}

# One configuration: a fresh service with the bound, then the driver.
run_one() {
    hunters="$1"
    bound="$2"
    target="$3"
    DEMO="$WORK/demo-$hunters-$bound"
    "$DEMO_DATA" --out "$DEMO" >/dev/null || fail "the demo data could not be written"
    "$SEED" --data-dir "$DEMO/state" --catalogues "$DEMO/catalogues" --hunters "$hunters" \
        --sessions "$WORK/sessions" || fail "the accounts could not be seeded"
    "$COMPAT" --listen 127.0.0.1 --port "$PORT" --corpus "$DEMO" \
        --data-dir "$DEMO/state" --catalogues "$DEMO/catalogues" \
        --jwt-key-file "$DEMO/secrets/jwt.key" \
        --max-open-states "$bound" \
        --taxidermy-enabled \
        --trophy-lodge-enabled --profiles-enabled --settings-enabled \
        --statistics-enabled --skills-enabled --achievements-enabled --enable-community-score-projection \
        --enable-authoritative-harvest-score --vessaline-harvest-reward-policy verified-bounded-projected-css-to-em/v4 \
        --purchase-push-enabled \
        >"$WORK/service.out" 2>"$WORK/service.err" &
    SERVICE_PID=$!
    tries=0
    until grep -q "^listening on http://127\.0\.0\.1:$PORT\$" "$WORK/service.out"; do
        alive "$SERVICE_PID" || fail "the service did not start: $(cat "$WORK/service.err")"
        tries=$((tries + 1))
        [ "$tries" -le 600 ] || fail "the service did not report its address within a minute"
        sleep 0.1
    done

    "$DRIVER" --port "$PORT" --service-pid "$SERVICE_PID" --state-dir "$DEMO/state/gameplay-state" \
        --floor-dir "$WORK/floor" --sessions "$WORK/sessions" --hunters "$hunters" --connections "$CONNECTIONS" \
        --seconds "$SECONDS_PER_ROUND" --floor-seconds "$FLOOR_SECONDS" --setup-threads "$SETUP_THREADS" \
        --floor-target "$target" --label "($hunters hunters, --max-open-states $bound)" &
    DRIVER_PID=$!
    status=0
    wait "$DRIVER_PID" || status=$?
    DRIVER_PID=""
    alive "$SERVICE_PID" || fail "the service stopped during the run: $(tail -n 5 "$WORK/service.err")"
    [ "$status" -eq 0 ] || fail "the driver failed (status $status)"
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
    SERVICE_PID=""
    rm -rf "$DEMO" "$WORK/floor" "$WORK/sessions"
}

for run in $RUNS; do
    case "$run" in
        *[!0-9.:]* | :* | *::* | *:) fail "HUNTERS_RUNS entries are hunters:bound:target, not '$run'" ;;
    esac
    hunters="${run%%:*}"
    rest="${run#*:}"
    bound="${rest%%:*}"
    target="${rest#*:}"
    [ "$bound" != "$rest" ] || fail "HUNTERS_RUNS entries are hunters:bound:target, not '$run'"
    run_one "$hunters" "$bound" "$target"
done
