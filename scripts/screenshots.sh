#!/usr/bin/env bash
# Takes a screenshot of each windowed program of the suite, on a virtual X
# display, against a small database of made-up clients, and writes them to
# docs/screenshots/<program>.png.
#   scripts/screenshots.sh [PROGRAM...]     (default: every windowed program built)
# Builds into ${BUILD_DIR:-build} first (set SCREENSHOTS_NO_BUILD=1 to use the
# build as it is). Installs the few tools it needs when they are missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build}
out=$root/docs/screenshots

# --- tools ---------------------------------------------------------------
declare -A tool_package=([Xvfb]=xvfb [import]=imagemagick [xwininfo]=x11-utils [sqlite3]=sqlite3)
missing=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null || missing+=("${tool_package[$tool]}")
done
[[ -n "$(fc-list 2>/dev/null | head -n1)" ]] || missing+=(fonts-dejavu-core)
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# --- build ---------------------------------------------------------------
if [[ "${SCREENSHOTS_NO_BUILD:-0}" != 1 ]]; then
  BUILD_DIR=$build "$here/setup.sh"
fi
programs=("$@")
if ((${#programs[@]} == 0)); then
  for program in ledgerprobe rosterprobe patrondesk setupwizard specbench; do
    [[ -x "$build/bin/$program" ]] && programs+=("$program")
  done
fi
[[ -x "$build/bin/setupconsole" ]] || { echo "setupconsole is not built in $build" >&2; exit 1; }

# --- a private home, display and fixture ----------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tallyforge-screenshots.XXXXXX")
xvfb_pid=
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
unset QT_QPA_PLATFORM
# A sanitizer build reports leaks when the program is ended; not of interest here.
export ASAN_OPTIONS=detect_leaks=0

fixture=$work/credentials.sqlite
# Every outside service is a closed loopback port: the setup's checks and
# anything a program asks end here, never on the network.
closed=http://127.0.0.1:9
export TALLYFORGE_ENDPOINTS="broker=$closed/broker;intuit-token=$closed/token;xero-token=$closed/token;xero-api=$closed;qbo-api=$closed/v3/company;qbo-sandbox-api=$closed/v3/company"
# Made-up clients, entered the way an operator would, through the console setup
# (its checks find nobody to ask, so the sets are saved unchecked).
printf '%s\n' "Acme Demo Bakery" \
  y DEMO-QB-CLIENT-0001 not-a-real-secret "" US sandbox \
  y DEMO-XERO-CLIENT-0001 not-a-real-secret "" AU production \
  n |
  "$build/bin/setupconsole" --credentials "$fixture" >/dev/null
printf '%s\n' "Example Plumbing Co" \
  n \
  y DEMO-XERO-CLIENT-0002 not-a-real-secret "" NZ sandbox \
  y DEMO-DEPUTY-CLIENT-0002 not-a-real-secret "" AU production "" |
  "$build/bin/setupconsole" --credentials "$fixture" >/dev/null
# Connected accounts, which only a browser sign-in would store, and how their
# renewals went: one dead grant, one outage, one token about to expire.
sqlite3 "$fixture" <<'SQL'
INSERT INTO credentials (client_name, service_name, access_token, refresh_token, expires_at, scope, token_type, realm_id)
VALUES ('Acme Demo Bakery', 'qbo', 'fake-access-token', 'fake-refresh-token', '2030-01-01T00:00:00Z',
        'com.intuit.quickbooks.accounting', 'Bearer', '9130000000000000'),
       ('Summit Joinery', 'qbo', 'fake-access-token', 'fake-refresh-token', '2030-01-01T00:00:00Z',
        'com.intuit.quickbooks.accounting', 'Bearer', '9130000000000001'),
       ('Northwind Dental', 'qbo', 'fake-access-token', 'fake-refresh-token',
        strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+12 minutes'), 'com.intuit.quickbooks.accounting', 'Bearer',
        '9130000000000002'),
       ('Harbour Street Cafe', 'qbo', 'fake-access-token', 'fake-refresh-token',
        strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 minutes'), 'com.intuit.quickbooks.accounting', 'Bearer',
        '9130000000000003');
UPDATE credentials SET access_token = 'fake-access-token', refresh_token = 'fake-refresh-token',
  expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-3 hours')
  WHERE client_name = 'Acme Demo Bakery' AND service_name = 'xero';
CREATE TABLE IF NOT EXISTS renewal_log (client_name TEXT NOT NULL, service_name TEXT NOT NULL,
  renewed_at INTEGER NOT NULL, outcome TEXT NOT NULL, message TEXT, cause TEXT, failing_since INTEGER,
  PRIMARY KEY (client_name, service_name));
INSERT INTO renewal_log VALUES
  ('Acme Demo Bakery', 'xero', (strftime('%s', 'now') - 3 * 3600) * 1000, 'failed',
   'Xero refused the refresh token (invalid_grant).', 'needs_reconnect', (strftime('%s', 'now') - 3 * 3600) * 1000),
  ('Harbour Street Cafe', 'qbo', (strftime('%s', 'now') - 5 * 60) * 1000, 'failed',
   'The broker could not be reached: Connection refused. Try again later.', 'temporary',
   (strftime('%s', 'now') - 25 * 60) * 1000);
SQL

display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=:$display
for _ in $(seq 100); do
  xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done
xwininfo -root >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; exit 1; }

# The largest viewable top-level window: the program's main window (its
# helper windows are tiny or never mapped).
main_window() {
  local best= best_area=0 id size w h
  while read -r id size; do
    w=${size%x*}; h=${size#*x}
    ((w * h > best_area)) || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    best=$id; best_area=$((w * h))
  done < <(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .* \([0-9]*x[0-9]*\)+.*$/\1 \2/p')
  ((best_area >= 200 * 150)) && echo "$best"
}

mkdir -p "$out"
for program in "${programs[@]}"; do
  args=(--credentials "$fixture")
  [[ "$program" == specbench ]] && args=() # its shipped skills, next to bin/
  "$build/bin/$program" "${args[@]}" >/dev/null 2>&1 &
  pid=$!
  window=
  for _ in $(seq 150); do
    window=$(main_window || true)
    [[ -n "$window" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [[ -z "$window" ]]; then
    echo "$program: no window appeared" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 1.5 # let it finish painting
  import -window "$window" "$out/$program.png"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$out/$program.png"
done
