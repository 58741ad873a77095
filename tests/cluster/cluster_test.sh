#!/usr/bin/env bash
# scripts/cluster.sh from start to stop: the printed lines, requests through
# the balancer and to each server, a server and a database node killed and
# started again, and nothing left running at the end.
#
#   cluster_test.sh SCRIPT CLIENT DIR
set -euo pipefail
SCRIPT=$1
CLIENT=$2
DIR=$3
SERVERS=3

rm -rf "$DIR"
mkdir -p "$DIR"
export XDG_STATE_HOME=$DIR/client-state
export TABULO_HOME=$DIR  # the client finds the digest salt here

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if ! "$@" >"$DIR/last.out" 2>"$DIR/last.err"; then
        fail "$what: $(tail -2 "$DIR/last.err")"
        return 1
    fi
}
stop_cluster() { "$SCRIPT" stop "$DIR" || fail "stop failed"; }
trap stop_cluster EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

# --- start and the printed lines ------------------------------------------
"$SCRIPT" start "$DIR" "$SERVERS" >"$DIR/start.out" 2>"$DIR/start.err" || {
    cat "$DIR/start.err" >&2
    exit 1
}
expected=()
for k in $(seq 1 $SERVERS); do expected+=("^server $k 127\\.0\\.0\\.1:[0-9]+\$"); done
expected+=("^balancer 127\\.0\\.0\\.1:[0-9]+\$")
for k in 1 2 3; do expected+=("^database $k $DIR/db/$k/mysqld\\.sock\$"); done
expected+=("^outbox $DIR/outbox\$" "^ready\$")
mapfile -t lines <"$DIR/start.out"
[ "${#lines[@]}" -eq "${#expected[@]}" ] ||
    fail "start printed ${#lines[@]} lines, not ${#expected[@]}: ${lines[*]}"
for i in "${!expected[@]}"; do
    [[ "${lines[$i]:-}" =~ ${expected[$i]} ]] || fail "line $((i + 1)) is '${lines[$i]:-}'"
done
BALANCER=$(sed -n 's/^balancer 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DIR/start.out")
SERVER_PORTS=()
for k in $(seq 1 $SERVERS); do
    SERVER_PORTS+=("$(sed -n "s/^server $k 127\\.0\\.0\\.1:\\([0-9]*\\)\$/\\1/p" "$DIR/start.out")")
done
for k in 1 2 3; do
    [ -S "$DIR/db/$k/mysqld.sock" ] || fail "no socket for database $k"
    size=$(mariadb --no-defaults -S "$DIR/db/$k/mysqld.sock" -uroot -N -B \
        -e "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'" | cut -f2)
    [ "$size" = 3 ] || fail "database $k sees a cluster of '$size'"
done

C() {  # C PORT ARGS...
    local port=$1
    shift
    "$CLIENT" --port "$port" --timeout 20 -q "$@"
}

# --- one gallery for every server ------------------------------------------
head -c 50000 /dev/urandom >"$DIR/gallery/lesson.bin"
mkdir -p "$DIR/work"
cd "$DIR/work"
for port in "$BALANCER" "${SERVER_PORTS[@]}"; do
    check "ls through $port" C "$port" ls Rootlist &&
        grep -q 'lesson.bin' "$DIR/last.out" || fail "the listing through $port lacks lesson.bin"
    rm -f got.bin
    check "get through $port" C "$port" get Rootlist/lesson.bin got.bin &&
        cmp -s got.bin "$DIR/gallery/lesson.bin" || fail "the download through $port differs"
done

# --- one account database: registered on server 1, logged in on 2 and 3 ----
S1=${SERVER_PORTS[0]}
S2=${SERVER_PORTS[1]}
S3=${SERVER_PORTS[2]}
printf 'open sesame\nopen sesame\n' | check "register on server 1" C "$S1" register mei mei@school.example
code=$(grep -ho 'code is: [0-9A-Za-z]*' "$DIR"/outbox/* 2>/dev/null | head -1 | sed 's/code is: //')
[ -n "$code" ] || fail "no confirmation code in the outbox"
check "verify on server 1" C "$S1" verify mei "$code"
printf 'open sesame\n' | check "login on server 2" C "$S2" login mei
printf 'open sesame\n' | check "login on server 3" C "$S3" login mei
printf 'wrong\n' | C "$S1" login mei >/dev/null 2>&1 && fail "a wrong password logged in"
head -c 30000 /dev/urandom >mine.bin
check "put on server 3" C "$S3" put mine.bin
cmp -s "$DIR"/private/*/mine.bin mine.bin || fail "the upload is not in the shared private folder"

# --- a server killed: the balancer sends clients to the others --------------
"$SCRIPT" kill-server "$DIR" 2 || fail "kill-server failed"
C "$S2" ls Rootlist >/dev/null 2>&1 && fail "server 2 still answers after kill-server"
# Each new connection reaches a live server (HAProxy retries a refused one
# and its health check soon takes server 2 out).
for i in 1 2 3 4 5 6; do
    check "ls through the balancer with server 2 down ($i)" C "$BALANCER" ls Rootlist
done
"$SCRIPT" start-server "$DIR" 2 || fail "start-server failed"
check "ls on server 2 after start-server" C "$S2" ls Rootlist

# --- a server that hangs (its port still accepts): the check sees it --------
server_state() {  # the balancer's view of server K: UP or DOWN
    echo "show stat" | socat - "UNIX-CONNECT:$DIR/haproxy/admin.sock" |
        awk -F, -v s="server$1" '$1 == "resource" && $2 == s { print $18 }'
}
wait_state() {  # wait_state K STATE
    for _ in $(seq 1 50); do
        [ "$(server_state "$1")" = "$2" ] && return 0
        sleep 0.2
    done
    return 1
}
kill -STOP "$(cat "$DIR/run/server3.pid")"
wait_state 3 DOWN || fail "the balancer still sends clients to the hung server 3"
for i in 1 2 3 4; do
    check "ls through the balancer with server 3 hung ($i)" C "$BALANCER" ls Rootlist
done
kill -CONT "$(cat "$DIR/run/server3.pid")"
wait_state 3 UP || fail "server 3 did not come back into the balancer"

# --- a database node killed: the servers go on with the other two -----------
"$SCRIPT" kill-database "$DIR" 1 || fail "kill-database failed"
[ -S "$DIR/db/1/mysqld.sock" ] && mariadb --no-defaults -S "$DIR/db/1/mysqld.sock" -uroot \
    -e 'SELECT 1' >/dev/null 2>&1 && fail "database 1 still answers after kill-database"
# Servers reach the database through HAProxy, which moves them to a live
# node once its check has seen node 1 go (a second or two).
ok=
for _ in $(seq 1 30); do
    if printf 'open sesame\n' | C "$S1" login mei >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.5
done
[ -n "$ok" ] || fail "no login with database 1 down"
"$SCRIPT" start-database "$DIR" 1 || fail "start-database failed"
size=$(mariadb --no-defaults -S "$DIR/db/1/mysqld.sock" -uroot -N -B \
    -e "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'" | cut -f2)
[ "$size" = 3 ] || fail "database 1 rejoined a cluster of '$size'"
users=$(mariadb --no-defaults -S "$DIR/db/1/mysqld.sock" -uroot -N -B resources \
    -e "SET SESSION wsrep_sync_wait = 1; SELECT UserName FROM USERINFO")
[ "$users" = mei ] || fail "database 1 after rejoining holds '$users'"

# --- stop: nothing left behind ----------------------------------------------
cd /
trap - EXIT
pids=$(cat "$DIR"/run/*.pid 2>/dev/null || true)
"$SCRIPT" stop "$DIR" || fail "stop failed"
for pid in $pids; do
    # Gone, or ended and not yet reaped by whoever adopted it.
    state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    [ -n "$state" ] && [ "${state:0:1}" != Z ] && fail "process $pid is still running after stop"
done
left=$({ pgrep -f -- "$DIR/" || true; } | while read -r p; do
    [ "$(ps -o stat= -p "$p" | cut -c1)" = Z ] || echo "$p"
done)
[ -z "$left" ] || fail "still running after stop: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | cut -c1-120)"
"$SCRIPT" stop "$DIR" || fail "a second stop failed"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "cluster test passed"
