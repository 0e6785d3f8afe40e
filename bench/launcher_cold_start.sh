#!/bin/sh
# Launcher cold start: the installed launcher of a packaged end-to-end
# release (the Release build with test hooks that `make bench` installs) from
# its start to its window's `loaded` record of the render gate's page, against
# Chromium alone (the same binary and headless flags, a fresh profile) from its
# start to the first request for the same page, in the same run. Each side
# starts from a fresh state; the figures are the medians of BENCH_ROUNDS
# rounds. Target: the launcher within 1.5x.
#
# Environment: E2E_RELEASE (default build/bench-e2e-release; build/e2e-release
# is the sanitized copy of `make test`), SERVICE_BIN (default build/bench/bin:
# brackmoor-compat and brackmoor-demo-data), BENCH_ROUNDS (default 5),
# CHROMIUM (default /usr/bin/chromium).
set -eu

E2E_RELEASE="${E2E_RELEASE:-build/bench-e2e-release}"
SERVICE_BIN="${SERVICE_BIN:-build/bench/bin}"
ROUNDS="${BENCH_ROUNDS:-5}"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
REPO_HOST="updates.brackmoor-veltane.test"
INSTALLED="$E2E_RELEASE/drive/C/Games/BrackmoorVeltaneVessaline/BrackmoorVeltaneVessaline"

fail() {
    echo "launcher_cold_start: $*" >&2
    exit 1
}

[ -x "$INSTALLED" ] || fail "no installed e2e launcher in $E2E_RELEASE (run make bench first)"
for tool in python3 openssl "$CHROMIUM" "$SERVICE_BIN/brackmoor-compat" "$SERVICE_BIN/brackmoor-demo-data"; do
    command -v "$tool" >/dev/null 2>&1 || fail "missing $tool"
done
E2E_RELEASE="$(cd "$E2E_RELEASE" && pwd)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/launcher_cold_start.XXXXXX")"
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Milliseconds since the epoch.
now_ms() { python3 -c 'import time; print(int(time.time() * 1000))'; }

# Waits until the file holds a line matching the pattern; prints its time.
wait_for_line() {
    python3 - "$1" "$2" <<'EOF'
import re, sys, time, os
path, pattern = sys.argv[1], re.compile(sys.argv[2])
end = time.time() + 120
while time.time() < end:
    if os.path.exists(path):
        with open(path) as f:
            if any(pattern.search(line) for line in f):
                print(int(time.time() * 1000))
                sys.exit(0)
    time.sleep(0.005)
sys.exit(1)
EOF
}

# Ends the browser the given launcher started (its direct child of that
# name), as closing its last window would.
end_browser_of() {
    for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        [ "$(cat /proc/"$c"/comm 2>/dev/null)" = chromium ] && kill -TERM "$c" 2>/dev/null
    done
    return 0
}

# The service, with the demo data.
"$SERVICE_BIN/brackmoor-demo-data" --out "$WORK/demo" >/dev/null
"$SERVICE_BIN/brackmoor-compat" --listen 127.0.0.1 --port 0 --corpus "$WORK/demo" --data-dir "$WORK/state" \
    --launcher-catalog "$WORK/demo/catalogues/launcher-catalog.v2.json" >"$WORK/service.out" 2>&1 &
PIDS="$PIDS $!"
wait_for_line "$WORK/service.out" '^listening on http://127.0.0.1:[0-9]+' >/dev/null || fail "the service did not start"
ACCOUNT_PORT="$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$WORK/service.out" | head -n 1)"

# Both repositories over HTTPS under their pinned host, signed by a fresh CA.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Bench CA" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" \
    >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=$REPO_HOST" -keyout "$WORK/host.key" -out "$WORK/host.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:%s\n' "$REPO_HOST" >"$WORK/host.ext"
openssl x509 -req -in "$WORK/host.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/host.ext" -out "$WORK/host.pem" >/dev/null 2>&1
mkdir -p "$WORK/www/launcher-ui/tuf" "$WORK/www/launcher-native/tuf"
cp -R "$E2E_RELEASE/repositories/ui/." "$WORK/www/launcher-ui/tuf/"
cp -R "$E2E_RELEASE/repositories/native-current/." "$WORK/www/launcher-native/tuf/"
python3 - "$WORK" >"$WORK/https.out" 2>&1 <<'EOF' &
import http.server, ssl, sys, functools
work = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=work + "/www")
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(work + "/host.pem", work + "/host.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
EOF
PIDS="$PIDS $!"
wait_for_line "$WORK/https.out" '^port [0-9]+' >/dev/null || fail "the repository server did not start"
REPO_PORT="$(sed -n 's/^port //p' "$WORK/https.out")"

# The page Chromium alone loads: a server that notes the time of its first request.
python3 - "$WORK/first-request" >"$WORK/page.out" 2>&1 <<'EOF' &
import http.server, sys, time
mark = sys.argv[1]
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(mark, "a") as f:
            f.write("request %d\n" % int(time.time() * 1000))
        body = b"<!doctype html><title>page</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
print("port", server.server_address[1], flush=True)
server.serve_forever()
EOF
PIDS="$PIDS $!"
wait_for_line "$WORK/page.out" '^port [0-9]+' >/dev/null || fail "the page server did not start"
PAGE_PORT="$(sed -n 's/^port //p' "$WORK/page.out")"

LOCALAPPDATA_VALUE="$(sed -n "s/^LOCALAPPDATA='\(.*\)'$/\1/p" "$E2E_RELEASE/launcher.env")"
PROGRAMFILES_VALUE="$(sed -n "s/^PROGRAMFILES='\(.*\)'$/\1/p" "$E2E_RELEASE/launcher.env")"
NO_SANDBOX=""
[ "$(id -u)" = 0 ] && NO_SANDBOX="--no-sandbox"

launcher_ms=""
chromium_ms=""
round=1
while [ "$round" -le "$ROUNDS" ]; do
    R="$WORK/round$round"
    mkdir -p "$R/run" "$R/home"
    chmod 700 "$R/run"
    cp -R "$E2E_RELEASE/drive" "$R/drive"
    # The launcher, as installed, from a fresh state.
    start="$(now_ms)"
    env -i PATH=/usr/bin:/bin HOME="$R/home" XDG_RUNTIME_DIR="$R/run" LOCALAPPDATA="$LOCALAPPDATA_VALUE" PROGRAMFILES="$PROGRAMFILES_VALUE" \
        BRACKMOOR_DRIVE_ROOT="$R/drive" BRACKMOOR_LAUNCHER_TEST_HEADLESS=1 \
        BRACKMOOR_LAUNCHER_TEST_WEBVIEW_RECORD="$R/webview.record" BRACKMOOR_LAUNCHER_TEST_CA_FILE="$WORK/ca.pem" \
        BRACKMOOR_LAUNCHER_TEST_CONNECT_TO="$REPO_HOST:443:127.0.0.1:$REPO_PORT" \
        BRACKMOOR_LAUNCHER_TEST_ACCOUNT_ORIGIN="http://127.0.0.1:$ACCOUNT_PORT" \
        "$R/drive/C/Games/BrackmoorVeltaneVessaline/BrackmoorVeltaneVessaline" >"$R/launcher.out" 2>&1 &
    launcher_pid=$!
    loaded="$(wait_for_line "$R/webview.record" '^loaded http://127\.0\.0\.1:[0-9]+/\?payload=')" \
        || fail "the launcher did not load its page: $(cat "$R/launcher.out")"
    launcher_ms="$launcher_ms $((loaded - start))"
    # Its browser ends as a closed window would; the launcher follows.
    end_browser_of "$launcher_pid"
    wait "$launcher_pid" || true

    # Chromium alone: same binary and flags, a fresh profile, the page, in
    # the same bare environment as the launcher's browser (a fresh home and
    # session folder: no font or other cache of the calling user).
    : >"$WORK/first-request"
    mkdir -p "$R/alone-run" "$R/alone-home"
    chmod 700 "$R/alone-run"
    start="$(now_ms)"
    env -i PATH=/usr/bin:/bin HOME="$R/alone-home" XDG_RUNTIME_DIR="$R/alone-run" \
        "$CHROMIUM" --user-data-dir="$R/profile" --no-first-run --no-default-browser-check \
        --disable-background-networking --disable-component-update --disable-sync --disable-quic \
        --disable-extensions --window-size=1280,800 --headless --disable-gpu $NO_SANDBOX \
        "http://127.0.0.1:$PAGE_PORT/?round=$round" >"$R/chromium.out" 2>&1 &
    chromium_pid=$!
    first="$(wait_for_line "$WORK/first-request" '^request ')" || fail "Chromium alone did not load the page"
    first="$(sed -n '1s/^request //p' "$WORK/first-request")"
    chromium_ms="$chromium_ms $((first - start))"
    kill "$chromium_pid" 2>/dev/null || true
    wait "$chromium_pid" 2>/dev/null || true
    rm -rf "$R"
    round=$((round + 1))
done

median() { printf '%s\n' $1 | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
L="$(median "$launcher_ms")"
C="$(median "$chromium_ms")"
echo "launcher cold start to loaded (ms):$launcher_ms  median $L"
echo "Chromium alone to first request (ms):$chromium_ms  median $C"
python3 -c "import sys; l, c = int(sys.argv[1]), int(sys.argv[2]); print('ratio %.2f (target 1.5 or better)' % (l / max(c, 1)))" "$L" "$C"
