#!/usr/bin/env bash
# ./dev.sh serve with its first database port held by a socket that is bound
# but does not listen (as a client socket or one in TIME-WAIT holds a port):
# the database moves to the next port and the service starts; stopping the
# script stops the server and the database.
#   serve_db_port_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SOURCE=$1
BUILD=$2
WORK=$(mktemp -d)
HOLDER=
SERVE=
# Stops serve.sh as Ctrl-C would; whatever it left after 20 s is killed.
stop_serve() {
    kill -TERM "$SERVE" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
        kill -0 "$SERVE" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "$SERVE" 2>/dev/null; then
        pkill -KILL -P "$SERVE" 2>/dev/null || true
        kill -KILL "$SERVE" 2>/dev/null || true
    fi
    wait "$SERVE" 2>/dev/null || true
}
cleanup() {
    if [ -n "$SERVE" ]; then stop_serve; fi
    if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$WORK/serve.log" >&2; exit 1; }

# A free port below the ephemeral range, held by a bound socket.
FIRST=$(/usr/bin/python3 -c '
import socket
for p in range(24306, 25306):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
')
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); print("held", flush=True); time.sleep(600)
' "$FIRST" >"$WORK/holder.log" &
HOLDER=$!
for _ in $(seq 1 50); do grep -q held "$WORK/holder.log" && break; sleep 0.1; done

TABULO_SERVE_DIR=$WORK/serve TABULO_SERVE_PORT=0 TABULO_SERVE_DB_PORT=$FIRST \
    TABULO_SERVE_BUILD=$BUILD "$SOURCE/scripts/serve.sh" >"$WORK/serve.log" 2>&1 &
SERVE=$!
for _ in $(seq 1 120); do
    grep -q 'listening on' "$WORK/serve.log" && break
    kill -0 "$SERVE" 2>/dev/null || fail "serve.sh ended before the server listened"
    sleep 0.5
done
grep -q 'listening on' "$WORK/serve.log" || fail "the server did not start"
grep -q "database port $FIRST is taken" "$WORK/serve.log" || fail "the held port was not seen"
# On a later port (the next, unless someone else holds that one too).
DB_PORT=$(sed -n 's/.*MariaDB on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$WORK/serve.log")
[ -n "$DB_PORT" ] && [ "$DB_PORT" -gt "$FIRST" ] || fail "the database is not on a later port"

stop_serve
SERVE=
if pgrep -f -- "--datadir=$WORK/serve/mysql/data" >/dev/null; then
    fail "the database still runs after serve.sh stopped"
fi
echo "ok: database on port $DB_PORT with $FIRST held"
