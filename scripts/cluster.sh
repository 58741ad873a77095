#!/usr/bin/env bash
# Runs the resource service as a district would, on one machine and loopback
# only: a three-node MariaDB Galera cluster holding the accounts and the
# shared state, N resource servers on one shared gallery and private folder,
# HAProxy in front of them, and mail written into an outbox folder.
#
#   scripts/cluster.sh start DIR [N]        start everything (N servers, default 3;
#                                           0 starts the database nodes only)
#   scripts/cluster.sh stop DIR             stop everything started under DIR
#   scripts/cluster.sh kill-server DIR K    SIGKILL server K
#   scripts/cluster.sh start-server DIR K   start server K again (same port)
#   scripts/cluster.sh kill-database DIR K  SIGKILL database node K (1..3)
#   scripts/cluster.sh start-database DIR K start node K again; it rejoins the
#                                           cluster (incremental transfer)
#
# `start` prints, once everything answers:
#   server K 127.0.0.1:PORT     (K = 1..N)
#   balancer 127.0.0.1:PORT     the service's address for clients
#   database K SOCKET           (K = 1..3) the node's local socket (user root)
#   outbox DIR                  where mail arrives
#   ready
#
# Everything lives under DIR: Locale/ (the same settings files as for one
# server: ipconfig.ini, SystemConfig.ini with the digest salt, Mailpost.ini,
# ServerDB.ini), gallery/, private/, outbox/, db/K/ (option file, data, socket,
# error log of node K), haproxy/, server/K/ (output and logs of server K), run/
# (process ids), ports (the ports chosen at the first start; later starts keep
# them). The servers reach the
# database through HAProxy too (a second front end, port in ServerDB.ini), so
# a database node that fails is replaced for them at their next reconnect.
#
# Settings: TABULO_CLUSTER_BUILD (the build tree whose resource-server runs,
# default build/debug), TABULO_CLUSTER_SERVER_OPTIONS (further options for
# every resource server, e.g. "--max-connections 1024"), TABULO_DIGEST_SALT,
# TABULO_GALERA_PROVIDER (default /usr/lib/galera/libgalera_smm.so).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TABULO_CLUSTER_BUILD:-$ROOT/build/debug}
SERVER=$BUILD/apps/resource-server/resource-server
# The address HAProxy connects to the servers from (all of 127.0.0.0/8 is this machine).
BALANCER_SOURCE=127.0.0.2
GALERA=${TABULO_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}
NODES=3

usage() {
    echo "usage: scripts/cluster.sh start DIR [N] | stop DIR | kill-server DIR K | start-server DIR K | kill-database DIR K | start-database DIR K" >&2
    exit 2
}
fail() {
    echo "cluster: $*" >&2
    exit 1
}

[ $# -ge 2 ] || usage
CMD=$1
if [ "$CMD" = start ]; then
    mkdir -p "$2"
elif [ "$CMD" = stop ] && [ ! -d "$2" ]; then
    exit 0  # nothing was started there
fi
[ -d "$2" ] || fail "$2: no such folder"
DIR=$(cd "$2" && pwd)
shift 2
case "$CMD" in
start | stop) ;;
kill-server | start-server | kill-database | start-database)
    [ -f "$DIR/ports" ] || fail "nothing was started under $DIR" ;;
*) usage ;;
esac

# ---------------------------------------------------------------------------
# Ports: chosen free at the first start, kept in DIR/ports so that a
# restarted part comes back where HAProxy and its peers expect it.
port_of() { sed -n "s/^$1=//p" "$DIR/ports"; }

# Ports below the kernel's ephemeral range, so that no outgoing connection
# (which takes its local port from that range) can hold one while a part is
# down, as it could a port the kernel once chose as free. Each is bound to
# check it is free, and all are held until every one is found.
free_ports() {
    /usr/bin/python3 - "$1" <<'PY'
import random, socket, sys
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
candidates = list(range(10000, max(low, 12000)))
random.shuffle(candidates)
held = []
for port in candidates:
    if len(held) == int(sys.argv[1]):
        break
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        held.append(s)
    except OSError:
        s.close()
if len(held) < int(sys.argv[1]):
    sys.exit("no free ports")
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}

choose_ports() {
    local n=$1 k
    if [ -f "$DIR/ports" ]; then
        [ "$(port_of servers)" = "$n" ] && return 0
        # Another number of servers: the database and balancer ports stay.
        for k in $(seq 1 "$(port_of servers)"); do
            pid_alive "server$k" && fail "$DIR runs $(port_of servers) servers; stop it first"
        done
        pid_alive haproxy && fail "$DIR runs $(port_of servers) servers; stop it first"
        local ports
        ports=$(free_ports "$n") || fail "no free ports"
        # shellcheck disable=SC2086 # one port per word
        set -- $ports
        {
            echo "servers=$n"
            grep -v -e '^servers=' -e '^server[0-9]*=' "$DIR/ports"
            for k in $(seq 1 "$n"); do echo "server$k=$1"; shift; done
        } >"$DIR/ports.new"
        mv "$DIR/ports.new" "$DIR/ports"
        return 0
    fi
    local ports
    ports=$(free_ports $((NODES * 4 + 2 + n))) || fail "no free ports"
    # shellcheck disable=SC2086 # one port per word
    set -- $ports
    {
        echo "servers=$n"
        for k in $(seq 1 $NODES); do
            echo "sql$k=$1"; echo "gcomm$k=$2"; echo "ist$k=$3"; echo "sst$k=$4"
            shift 4
        done
        echo "balancer=$1"; echo "dbbalancer=$2"
        shift 2
        for k in $(seq 1 "$n"); do echo "server$k=$1"; shift; done
    } >"$DIR/ports.new"
    mv "$DIR/ports.new" "$DIR/ports"
}

# ---------------------------------------------------------------------------
# Processes: each part's pid in DIR/run/NAME.pid.
pid_alive() {
    local f=$DIR/run/$1.pid pid
    [ -f "$f" ] || return 1
    pid=$(cat "$f")
    [ -n "$pid" ] && running "$pid"
}

# True while `pid` runs (a process that ended but was not yet reaped does not).
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state:0:1}" != Z ]
}

# Stops a part: `signal` (TERM unless given), then SIGKILL after `grace`
# seconds. Each part leads a process group of its own (setsid), which also
# holds what it started (a database node's state transfer scripts, socat):
# whatever of the group is left when the part has gone is killed too. A
# SIGKILL goes to the whole group at once, as a crashing machine would.
stop_part() {
    local signal=${2:-TERM} grace=${3:-30} f=$DIR/run/$1.pid pid
    [ -f "$f" ] || return 0
    pid=$(cat "$f")
    if [ -n "$pid" ] && running "$pid"; then
        if [ "$signal" = KILL ]; then
            kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
        else
            kill "-$signal" "$pid" 2>/dev/null || true
        fi
        for _ in $(seq 1 $((grace * 10))); do
            running "$pid" || break
            sleep 0.1
        done
        if running "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
            for _ in $(seq 1 50); do running "$pid" || break; sleep 0.1; done
        fi
    fi
    [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$f"
}

# ---------------------------------------------------------------------------
# The database nodes.
node_dir() { echo "$DIR/db/$1"; }
node_socket() { echo "$DIR/db/$1/mysqld.sock"; }
sql_node() { mariadb --no-defaults --socket="$(node_socket "$1")" -uroot "${@:2}"; }
node_status() {
    sql_node "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

start_node() {
    local k=$1 bootstrap=${2:-} d gcomm="" j
    d=$(node_dir "$k")
    pid_alive "db$k" && return 0
    mkdir -p "$d/data" "$DIR/run"
    for j in $(seq 1 $NODES); do gcomm+="${gcomm:+,}127.0.0.1:$(port_of "gcomm$j")"; done
    # The node's own option file, and no other: the state transfer scripts
    # read their settings from the file the server was started with, never
    # from /etc/mysql.
    cat >"$d/my.cnf" <<CNF
[mariadbd]
datadir=$d/data
socket=$d/mysqld.sock
port=$(port_of "sql$k")
bind-address=127.0.0.1
user=root
pid-file=$d/mysqld.pid
log-error=$d/error.log
skip-name-resolve
innodb-log-file-size=8M
innodb-buffer-pool-size=32M
innodb-flush-log-at-trx-commit=2
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=$GALERA
wsrep-cluster-name=tabulo
wsrep-node-name=node$k
wsrep-node-address=127.0.0.1:$(port_of "gcomm$k")
wsrep-cluster-address=gcomm://$gcomm
wsrep-provider-options="base_port=$(port_of "gcomm$k");gmcast.listen_addr=tcp://127.0.0.1:$(port_of "gcomm$k");ist.recv_addr=127.0.0.1:$(port_of "ist$k");gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT4S"
wsrep-sst-method=mariabackup
wsrep-sst-receive-address=127.0.0.1:$(port_of "sst$k")
wsrep-slave-threads=2

[sst]
sst-syslog=0
CNF
    local args=(--defaults-file="$d/my.cnf")
    [ "$bootstrap" = bootstrap ] && args+=(--wsrep-new-cluster)
    # A node that was killed has no position in grastate.dat; InnoDB still
    # knows it. Recovered (as the packaged galera_recovery does), it lets
    # the node catch up by IST instead of copying everything again.
    local position
    position=$(recover_position "$k")
    [ -n "$position" ] && args+=(--wsrep-start-position="$position")
    # Its own session, so that a terminal's Ctrl-C or a test's group kill of
    # the script does not reach it; `stop` ends it.
    setsid mariadbd "${args[@]}" </dev/null >>"$d/stdout.log" 2>&1 &
    echo $! >"$DIR/run/db$k.pid"
}

# The committed position (UUID:SEQNO) of a node that was killed, read from
# its InnoDB data; nothing for a node that stopped cleanly or never ran.
recover_position() {
    local d
    d=$(node_dir "$1")
    pid_alive "db$1" && return 0  # a running node's data is its own
    [ -d "$d/data/mysql" ] && [ -f "$d/my.cnf" ] && grep -q '^seqno: *-1' "$d/data/grastate.dat" 2>/dev/null ||
        return 0
    mariadbd --defaults-file="$d/my.cnf" --wsrep-recover --log-error="$d/recover.log" \
        </dev/null >/dev/null 2>&1 || true
    sed -n 's/.*WSREP: Recovered position: *\([^ ]*:[0-9-]*\).*/\1/p' "$d/recover.log" | tail -1
}

# Waits until node K is synced with a cluster of `size` nodes.
wait_node() {
    local k=$1 size=$2 ready n
    for _ in $(seq 1 600); do
        pid_alive "db$k" || fail "database node $k stopped (see $(node_dir "$k")/error.log)"
        ready=$(node_status "$k" wsrep_ready || true)
        n=$(node_status "$k" wsrep_cluster_size || true)
        if [ "$ready" = ON ] && [ -n "$n" ] && [ "$n" -ge "$size" ] &&
            [ "$(node_status "$k" wsrep_local_state_comment)" = Synced ]; then
            return 0
        fi
        sleep 0.2
    done
    fail "database node $k did not join the cluster (see $(node_dir "$k")/error.log)"
}

# The node a whole cluster starts from: the one Galera marked safe to
# bootstrap (the last to stop), else the one with the highest committed
# position, else node 1.
bootstrap_node() {
    local k best=1 best_seq=-2 seq
    for k in $(seq 1 $NODES); do
        local g
        g=$(node_dir "$k")/data/grastate.dat
        [ -f "$g" ] || continue
        if grep -q '^safe_to_bootstrap: 1' "$g"; then echo "$k"; return; fi
        seq=$(sed -n 's/^seqno: *//p' "$g")
        if [ "$seq" = -1 ]; then
            seq=$(recover_position "$k")
            seq=${seq##*:}
        fi
        if [ -n "$seq" ] && [ "$seq" -gt "$best_seq" ]; then best=$k; best_seq=$seq; fi
    done
    echo "$best"
}

start_databases() {
    local first k fresh=
    first=$(bootstrap_node)
    mkdir -p "$DIR/db"
    if [ ! -d "$(node_dir "$first")/data/mysql" ]; then
        fresh=1
        rm -rf "$(node_dir "$first")/data"
        mariadb-install-db --no-defaults --datadir="$(node_dir "$first")/data" --user=root \
            --auth-root-authentication-method=normal --skip-test-db \
            --innodb-log-file-size=8M >"$DIR/db/install.log" 2>&1 ||
            fail "mariadb-install-db failed (see $DIR/db/install.log)"
    else
        local g
        g=$(node_dir "$first")/data/grastate.dat
        [ -f "$g" ] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$g"
    fi
    start_node "$first" bootstrap
    wait_node "$first" 1
    if [ -n "$fresh" ]; then
        setup_database "$first"
        # A new cluster's other nodes start from a cold copy of the first
        # one's data (the same position, so they join without a transfer);
        # a node that falls behind later catches up by IST, or by SST
        # (mariabackup) when the first node's cache no longer holds what it
        # missed.
        stop_part "db$first" TERM 60
        for k in $(seq 1 $NODES); do
            [ "$k" = "$first" ] && continue
            rm -rf "$(node_dir "$k")/data"
            mkdir -p "$(node_dir "$k")"
            cp -a "$(node_dir "$first")/data" "$(node_dir "$k")/data"
            rm -f "$(node_dir "$k")/data/galera.cache" "$(node_dir "$k")/data/auto.cnf"
            sed -i 's/^safe_to_bootstrap: 1/safe_to_bootstrap: 0/' "$(node_dir "$k")/data/grastate.dat"
        done
        start_node "$first" bootstrap
        wait_node "$first" 1
    else
        # A cluster made by an older tree gets the tables added since (the
        # schema's statements are idempotent).
        sql_node "$first" resources <"$ROOT/data/userinfo.sql" || fail "cannot bring the tables up to date"
    fi
    for k in $(seq 1 $NODES); do
        [ "$k" = "$first" ] || start_node "$k"
    done
    for k in $(seq 1 $NODES); do wait_node "$k" $NODES; done
}

# The account database, its tables and the service's own database user (a
# generated password, kept readable by its owner only, in ServerDB.ini), and
# the password-less user of HAProxy's health check, which may do nothing else.
setup_database() {
    local k=$1 password
    password=$(set +o pipefail; LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 24)
    sql_node "$k" -e "CREATE DATABASE IF NOT EXISTS resources" || fail "cannot create the database"
    sql_node "$k" resources <"$ROOT/data/userinfo.sql" || fail "cannot create the tables"
    sql_node "$k" -e "CREATE USER IF NOT EXISTS 'tabulo'@'127.0.0.1' IDENTIFIED BY '$password';
        GRANT SELECT, INSERT, UPDATE, DELETE ON resources.* TO 'tabulo'@'127.0.0.1';
        CREATE USER IF NOT EXISTS 'haproxy_check'@'127.0.0.1';" || fail "cannot create the users"
    (umask 077 && printf '[DBConfig]\r\nhost=127.0.0.1\r\nuser=tabulo\r\npassword=%s\r\ndatabase=resources\r\nport=%s\r\n' \
        "$password" "$(port_of dbbalancer)" >"$DIR/Locale/ServerDB.ini")
}

# ---------------------------------------------------------------------------
# Settings shared by every server: the same files as for one server.
write_settings() {
    mkdir -p "$DIR/Locale" "$DIR/gallery" "$DIR/private" "$DIR/outbox" "$DIR/run"
    chmod 700 "$DIR/outbox"
    local config=$DIR/Locale/SystemConfig.ini
    if [ -z "${TABULO_DIGEST_SALT:-}" ] && ! grep -qi '^DigestSalt=' "$config" 2>/dev/null; then
        local salt
        salt=$(set +o pipefail; LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 15)
        (umask 077 && printf '[Security]\r\nDigestSalt=%s\r\n' "$salt" >>"$config")
    fi
    [ -f "$config" ] && chmod 600 "$config"
    printf '[Root]\r\nRootPath=%s\r\nUploadPath=%s\r\n' "$DIR/gallery" "$DIR/private" \
        >"$DIR/Locale/ipconfig.ini"
    [ -f "$DIR/Locale/Mailpost.ini" ] || printf '[Mail]\r\nOutbox=%s\r\n' "$DIR/outbox" >"$DIR/Locale/Mailpost.ini"
}

# ---------------------------------------------------------------------------
# The resource servers.
start_server() {
    local k=$1 d=$DIR/server/$1 port
    [ -x "$SERVER" ] || fail "$SERVER is not built (cmake --build --preset debug)"
    port=$(port_of "server$k")
    [ -n "$port" ] || fail "there is no server $k"
    pid_alive "server$k" && return 0
    local extra=()
    read -r -a extra <<<"${TABULO_CLUSTER_SERVER_OPTIONS:-}"
    mkdir -p "$d"
    : >"$d/stdout.log"
    TABULO_MAIL_CONFIG=$DIR/Locale/Mailpost.ini setsid "$SERVER" --home "$DIR" --listen 127.0.0.1 \
        --port "$port" --db-config "$DIR/Locale/ServerDB.ini" --log-dir "$d" \
        --balancer "$BALANCER_SOURCE" "${extra[@]}" \
        </dev/null >>"$d/stdout.log" 2>&1 &
    echo $! >"$DIR/run/server$k.pid"
}

wait_server() {
    local k=$1 d=$DIR/server/$1
    for _ in $(seq 1 300); do
        grep -q '^resource-server: listening on' "$d/stdout.log" 2>/dev/null && return 0
        pid_alive "server$k" || fail "server $k stopped: $(tail -1 "$d/stdout.log")"
        sleep 0.1
    done
    fail "server $k did not start (see $d/stdout.log)"
}

# ---------------------------------------------------------------------------
# HAProxy: the service's front end over the servers, and the servers' front
# end over the database nodes (one node takes the writes while it is
# healthy, so that two servers rarely write one row through two nodes).
start_balancer() {
    local n=$1 k c=$DIR/haproxy/haproxy.cfg
    mkdir -p "$DIR/haproxy"
    {
        cat <<CFG
global
    maxconn 4096
    pidfile $DIR/haproxy/haproxy.pid
    stats socket $DIR/haproxy/admin.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 5s
    timeout client 150s
    timeout server 150s
    timeout check 2s
    retries 2
    option redispatch

# HAProxy reaches the servers from an address of its own, and begins each
# connection (health checks too) with a PROXY header naming its client, so
# the servers log and limit clients by their own addresses; a client that
# talks to a server directly comes from 127.0.0.1 and sends no header.
# A server is healthy when it answers a real request: the start of a
# download of the gallery folder itself, which every server refuses with
# result 1 (mark 18, command 33, result 1). Each check is one request line in
# the server's log.
listen resource
    bind 127.0.0.1:$(port_of balancer)
    balance leastconn
    option tcp-check
    tcp-check connect send-proxy
    tcp-check send-binary 12002100000010000000000000000800526f6f746c6973740000000000000000000000000000000000000904000000
    tcp-check expect binary 120021000100
    default-server inter 1s fall 2 rise 1 on-marked-down shutdown-sessions
    source $BALANCER_SOURCE
CFG
        for k in $(seq 1 "$n"); do
            echo "    server server$k 127.0.0.1:$(port_of "server$k") check send-proxy-v2"
        done
        cat <<CFG

listen database
    bind 127.0.0.1:$(port_of dbbalancer)
    option mysql-check user haproxy_check post-41
    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
CFG
        for k in $(seq 1 $NODES); do
            local backup=
            [ "$k" -gt 1 ] && backup=" backup"
            echo "    server node$k 127.0.0.1:$(port_of "sql$k") check$backup"
        done
    } >"$c.new"
    mv "$c.new" "$c"
    haproxy -c -q -f "$c" || fail "the HAProxy configuration is not valid ($c)"
    setsid haproxy -db -f "$c" </dev/null >>"$DIR/haproxy/stdout.log" 2>&1 &
    echo $! >"$DIR/run/haproxy.pid"
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$(port_of balancer)") 2>/dev/null && return 0
        pid_alive haproxy || fail "HAProxy stopped (see $DIR/haproxy/stdout.log)"
        sleep 0.1
    done
    fail "HAProxy did not start (see $DIR/haproxy/stdout.log)"
}

servers_of() { port_of servers; }

stop_all() {
    local k n
    n=$(servers_of 2>/dev/null || echo 0)
    stop_part haproxy
    for k in $(seq 1 "${n:-0}"); do stop_part "server$k"; done
    # The last node to stop is marked safe to start the cluster from.
    for k in $(seq $NODES -1 1); do stop_part "db$k" TERM 60; done
}

check_k() {
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$2" ] || fail "no part $1 (1..$2)"
}

case "$CMD" in
start)
    N=${1:-3}
    [[ "$N" =~ ^[0-9]+$ ]] || usage
    [ "$N" -eq 0 ] || [ -x "$SERVER" ] || fail "$SERVER is not built (cmake --build --preset debug)"
    command -v haproxy >/dev/null || fail "haproxy is missing (./dev.sh setup)"
    [ -f "$GALERA" ] || fail "the Galera provider $GALERA is missing (./dev.sh setup)"
    choose_ports "$N"
    write_settings
    # Whatever fails from here on leaves nothing running.
    on_exit() { [ "$1" -eq 0 ] || stop_all; }
    trap 'on_exit $?' EXIT
    start_databases
    if [ "$N" -gt 0 ]; then
        for k in $(seq 1 "$N"); do start_server "$k"; done
        for k in $(seq 1 "$N"); do wait_server "$k"; done
        start_balancer "$N"
    fi
    trap - EXIT
    for k in $(seq 1 "$N"); do echo "server $k 127.0.0.1:$(port_of "server$k")"; done
    [ "$N" -gt 0 ] && echo "balancer 127.0.0.1:$(port_of balancer)"
    for k in $(seq 1 $NODES); do echo "database $k $(node_socket "$k")"; done
    echo "outbox $DIR/outbox"
    echo ready
    ;;
stop)
    [ -f "$DIR/ports" ] || exit 0
    stop_all
    ;;
kill-server)
    [ $# -eq 1 ] || usage
    check_k "$1" "$(servers_of)"
    stop_part "server$1" KILL
    ;;
start-server)
    [ $# -eq 1 ] || usage
    check_k "$1" "$(servers_of)"
    start_server "$1"
    wait_server "$1"
    ;;
kill-database)
    [ $# -eq 1 ] || usage
    check_k "$1" $NODES
    stop_part "db$1" KILL
    ;;
start-database)
    [ $# -eq 1 ] || usage
    check_k "$1" $NODES
    start_node "$1"
    wait_node "$1" 2
    ;;
*)
    usage
    ;;
esac
