#!/usr/bin/env bash
# Runs a small fleet against a throwaway local Prosody, with a control client commanding every display.
#
# Settings (environment):
#   DEMO_DISPLAYS           number of displays (default 5)
#   DEMO_SECONDS            stop after this many seconds (default: run until Ctrl-C)
#   DEMO_COMMAND_INTERVAL   seconds between command rounds (default 5)
#   STATS_INTERVAL          seconds between fleetsim's count lines on the terminal (default 5)
#   DEMO_SERVER_HOST        use this existing XMPP server instead of the bundled one; then also
#     DEMO_SERVER_PORT        its c2s port (default 5222)
#     DEMO_CREDENTIALS_FILE   the fleet's credentials file (accounts on that server)
#     DEMO_CONTROL_JID        control account, user@domain
#     DEMO_CONTROL_PASSWORD   its password
#     DEMO_CA_FILE            CA to trust for the server certificate (default: the system's)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=/usr/bin/python3
SUPPORT=$ROOT/tests/support

die() { echo "demo: $*" >&2; exit 2; }
is_count() { [[ $1 =~ ^[0-9]+$ ]]; }

DISPLAYS=${DEMO_DISPLAYS:-5}
DURATION=${DEMO_SECONDS:-}
INTERVAL=${DEMO_COMMAND_INTERVAL:-5}
is_count "$DISPLAYS" && [ "$DISPLAYS" -ge 1 ] || die "DEMO_DISPLAYS must be a whole number of 1 or more, not '$DISPLAYS'"
[ -z "$DURATION" ] || is_count "$DURATION" || die "DEMO_SECONDS must be a whole number of seconds, not '$DURATION'"
is_count "$INTERVAL" && [ "$INTERVAL" -ge 1 ] || die "DEMO_COMMAND_INTERVAL must be a whole number of 1 or more, not '$INTERVAL'"
if [ -n "${DEMO_SERVER_HOST:-}" ]; then
  for v in DEMO_CREDENTIALS_FILE DEMO_CONTROL_JID DEMO_CONTROL_PASSWORD; do
    [ -n "${!v:-}" ] || die "with DEMO_SERVER_HOST set, $v must be set too"
  done
  [ -r "$DEMO_CREDENTIALS_FILE" ] || die "DEMO_CREDENTIALS_FILE: cannot read '$DEMO_CREDENTIALS_FILE'"
  is_count "${DEMO_SERVER_PORT:-5222}" || die "DEMO_SERVER_PORT must be a port number"
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null && cmake --build build --target fleetsim

WORK=$(mktemp -d "${TMPDIR:-/tmp}/fleetsim-demo-XXXXXX")
FLEET_PID=
CONTROL_PID=
SERVER_DIR=
STATUS=0

stop_group() {  # PID: SIGTERM to its process group, SIGKILL after 3 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for i in $(seq 30); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  stop_group "$CONTROL_PID"
  stop_group "$FLEET_PID"
  if [ -n "$SERVER_DIR" ]; then
    "$PY" "$SUPPORT/testserver.py" stop --dir "$SERVER_DIR" || true
  fi
  echo "demo: stopped; traffic log and files are in $WORK (remove with: rm -rf $WORK)" >&2
  exit "$STATUS"
}
trap cleanup EXIT
trap 'STATUS=130; exit 130' INT
trap 'STATUS=143; exit 143' TERM

if [ -z "${DEMO_SERVER_HOST:-}" ]; then
  # The bundled server: DISPLAYS display accounts and one control account that
  # is subscribed to every display's presence.
  SERVER_DIR=$WORK/server
  mkdir -p "$SERVER_DIR"
  "$PY" "$SUPPORT/fleet_files.py" accounts --displays "$DISPLAYS" --out "$WORK/accounts.json"
  INFO=$("$PY" "$SUPPORT/testserver.py" start --dir "$SERVER_DIR" --accounts "$WORK/accounts.json" \
    --roster-owner control --watch-pid $$)
  PORT=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$INFO")
  CA_FILE=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["ca_file"])' "$INFO")
  SERVER_HOST=127.0.0.1
  CREDENTIALS=$WORK/credentials.json
  "$PY" "$SUPPORT/fleet_files.py" credentials --accounts "$WORK/accounts.json" --port "$PORT" \
    --exclude control --out "$CREDENTIALS"
  CONTROL_JID=control@localhost
  CONTROL_PASSWORD=$("$PY" "$SUPPORT/fleet_files.py" get --accounts "$WORK/accounts.json" --user control)
  ONLY_ONLINE=--only-online
  echo "demo: Prosody on 127.0.0.1:$PORT (domain localhost), $DISPLAYS displays, files in $WORK" >&2
else
  SERVER_HOST=$DEMO_SERVER_HOST
  PORT=${DEMO_SERVER_PORT:-5222}
  CA_FILE=${DEMO_CA_FILE:-}
  CREDENTIALS=$DEMO_CREDENTIALS_FILE
  CONTROL_JID=$DEMO_CONTROL_JID
  CONTROL_PASSWORD=$DEMO_CONTROL_PASSWORD
  ONLY_ONLINE=
  echo "demo: using the server at $SERVER_HOST:$PORT and the fleet in $CREDENTIALS" >&2
fi

TRAFFIC=$WORK/traffic.log
echo "demo: fleetsim's traffic log (stdout) goes to $TRAFFIC" >&2

# Each process in a session of its own, so the trap can end it with its whole
# process group and Ctrl-C on the terminal reaches only this script.
# STATS_INTERVAL: a line of counts (online, failed, commands, replies...) on
# the terminal every few seconds, and a summary when the demo stops the fleet.
fleet_env=(CREDENTIALS_FILE_LOCATION="$CREDENTIALS" COMMAND_REPLY_DELAY=3 PRESENCE_STATUS_DELAY=1
           STATS_INTERVAL="${STATS_INTERVAL:-5}")
[ -z "$CA_FILE" ] || fleet_env+=(SSL_CERT_FILE="$CA_FILE")
setsid env "${fleet_env[@]}" "$ROOT/build/fleetsim" >"$TRAFFIC" </dev/null &
FLEET_PID=$!

control_args=(--jid "$CONTROL_JID" --host "$SERVER_HOST" --port "$PORT" --credentials "$CREDENTIALS"
              --interval "$INTERVAL" $ONLY_ONLINE)
[ -z "$CA_FILE" ] || control_args+=(--ca-file "$CA_FILE")
CONTROL_PASSWORD=$CONTROL_PASSWORD setsid "$PY" "$SUPPORT/control_client.py" "${control_args[@]}" </dev/null &
CONTROL_PID=$!

start=$SECONDS
while :; do
  if ! kill -0 "$FLEET_PID" 2>/dev/null; then
    wait "$FLEET_PID" && STATUS=$? || STATUS=$?
    if [ -n "${RUN_SECONDS:-}" ] && { [ "$STATUS" -eq 0 ] || [ "$STATUS" -eq 3 ]; }; then
      # The run length the user asked for: 0 all displays online at the end, 3 not.
      echo "demo: fleetsim ended after RUN_SECONDS=$RUN_SECONDS (status $STATUS)" >&2
      exit "$STATUS"
    fi
    echo "demo: fleetsim ended by itself (status $STATUS)" >&2
    [ "$STATUS" -ne 0 ] || STATUS=1
    exit "$STATUS"
  fi
  if ! kill -0 "$CONTROL_PID" 2>/dev/null; then
    wait "$CONTROL_PID" && STATUS=$? || STATUS=$?
    echo "demo: the control client ended (status $STATUS)" >&2
    [ "$STATUS" -ne 0 ] || STATUS=1
    exit "$STATUS"
  fi
  if [ -n "$DURATION" ] && [ $((SECONDS - start)) -ge "$DURATION" ]; then
    echo "demo: DEMO_SECONDS=$DURATION reached" >&2
    exit 0
  fi
  sleep 0.5
done
