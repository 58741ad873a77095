#!/usr/bin/env bash
# Runs the whole resource service on an embedded default, for trying it by
# hand, everything under .run/serve/ in the checkout:
#   - a private MariaDB server (data in mysql/, loopback, a free port) with the
#     database "resources", its table USERINFO and a database user whose
#     generated password is kept in Locale/ServerDB.ini (owner only);
#   - mail (confirmation codes, new passwords) written as files into outbox/;
#   - a demo gallery with a few folders and files, and the private root;
#   - resource-server on 127.0.0.1, its log files in logs/resource-server_LOG/.
#     When it stops, the database stops too.
#
#   scripts/serve.sh [--port PORT]        (./dev.sh serve builds first)
#
# Settings: TABULO_SERVE_DIR (default .run/serve), TABULO_SERVE_PORT (default
# 6020, or a free port when 6020 is taken), TABULO_SERVE_DB_PORT (the first
# database port tried, default 23306: below the ephemeral range, the next one
# tried while taken), TABULO_DIGEST_SALT (default: one
# generated for this folder and kept in Locale/SystemConfig.ini). An existing
# Locale/Mailpost.ini (for instance one naming an SMTP server) is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${TABULO_SERVE_BUILD:-$ROOT/build/debug}
SERVER=$BUILD/apps/resource-server/resource-server
CLIENT=$BUILD/apps/resource-client/resource-client
HOME_DIR=${TABULO_SERVE_DIR:-$ROOT/.run/serve}
PORT=${TABULO_SERVE_PORT:-6020}
while [ $# -gt 0 ]; do
    case "$1" in
    --port) PORT=$2; shift 2 ;;
    *) echo "usage: scripts/serve.sh [--port PORT]" >&2; exit 2 ;;
    esac
done

if [ ! -x "$SERVER" ]; then
    echo "serve: $SERVER is not built (run ./dev.sh serve)" >&2
    exit 1
fi

mkdir -p "$HOME_DIR/Locale" "$HOME_DIR/gallery" "$HOME_DIR/private"
GALLERY=$HOME_DIR/gallery

# The demo gallery, made once; files added by hand stay.
if [ ! -e "$HOME_DIR/.demo-gallery" ]; then
    mkdir -p "$GALLERY/Maths" "$GALLERY/Science/Experiments" "$GALLERY/Languages"
    printf 'Welcome to the classroom resource gallery.\r\n' >"$GALLERY/Welcome.txt"
    printf 'Fractions: halves, thirds and quarters.\r\n' >"$GALLERY/Maths/fractions.txt"
    printf 'Times tables from 1 to 12.\r\n' >"$GALLERY/Maths/times-tables.txt"
    printf 'Ten English words a day.\r\n' >"$GALLERY/Languages/words.txt"
    printf 'Water boils at 100 degrees Celsius at sea level.\r\n' >"$GALLERY/Science/water.txt"
    # A larger file, so a download shows its progress over many chunks.
    head -c 3000000 /dev/urandom >"$GALLERY/Science/Experiments/volcano.avi"
    touch "$HOME_DIR/.demo-gallery"
fi

# Pictures, a short video and a song with a cover, so that thumbnails show
# something at once: made once with ffmpeg's own test sources (nothing is
# downloaded). A gallery made before these existed gets them too.
if [ ! -e "$HOME_DIR/.demo-pictures" ]; then
    if command -v ffmpeg >/dev/null 2>&1; then
        mkdir -p "$GALLERY/Pictures" "$GALLERY/Science/Experiments" "$GALLERY/Languages"
        make_media() { ffmpeg -nostdin -y -loglevel error "$@"; }
        make_media -f lavfi -i "testsrc2=s=1600x1200" -frames:v 1 -q:v 3 \
            "$GALLERY/Pictures/test-card.jpg"
        make_media -f lavfi -i "mandelbrot=s=800x600" -frames:v 1 "$GALLERY/Pictures/mandelbrot.png"
        make_media -f lavfi -i "smptebars=s=640x480" -frames:v 1 -pix_fmt bgr24 \
            "$GALLERY/Pictures/colour-bars.bmp"
        make_media -f lavfi -i "testsrc=s=320x240:r=25:d=4" -c:v mpeg4 -q:v 4 \
            "$GALLERY/Science/Experiments/counter.avi"
        make_media -f lavfi -i "sine=frequency=440:d=3" -i "$GALLERY/Pictures/test-card.jpg" \
            -map 0 -map 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic \
            "$GALLERY/Languages/tone.mp3"
        touch "$HOME_DIR/.demo-pictures"
    else
        echo "serve: ffmpeg is missing, so the gallery has no pictures (./dev.sh setup installs it)" >&2
    fi
fi

# The digest salt is a deployment setting shared by server and clients: one is
# made for this folder and kept readable by its owner only.
CONFIG=$HOME_DIR/Locale/SystemConfig.ini
if [ -z "${TABULO_DIGEST_SALT:-}" ] && ! grep -qi '^DigestSalt=' "$CONFIG" 2>/dev/null; then
    salt=$(set +o pipefail; LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 15)
    (umask 077 && printf '[Security]\r\nDigestSalt=%s\r\n' "$salt" >>"$CONFIG")
fi
[ -f "$CONFIG" ] && chmod 600 "$CONFIG"

printf '[Root]\r\nRootPath=%s\r\nUploadPath=%s\r\n' "$GALLERY" "$HOME_DIR/private" \
    >"$HOME_DIR/Locale/ipconfig.ini"

# The database server.
DB=$HOME_DIR/mysql
mkdir -p "$DB"
DB_OPTS=(--innodb-log-file-size=8M --innodb-buffer-pool-size=32M --skip-name-resolve)
if [ ! -d "$DB/data/mysql" ]; then
    echo "== creating the database folder $DB/data" >&2
    rm -rf "$DB/data"
    mariadb-install-db --no-defaults --datadir="$DB/data" --user=root \
        --auth-root-authentication-method=normal --skip-test-db "${DB_OPTS[@]}" >"$DB/install.log" 2>&1
fi
# Its port lies below the kernel's ephemeral range, where no client socket
# (one in TIME-WAIT included) can hold it; a port that is taken all the same
# makes the server fail at its bind, and the next one is tried.
read -r EPHEMERAL_LOW _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || EPHEMERAL_LOW=32768
DB_PORT_FIRST=${TABULO_SERVE_DB_PORT:-23306}
DB_PID=
stop_db() {
    if [ -n "$DB_PID" ] && kill -0 "$DB_PID" 2>/dev/null; then
        kill -TERM "$DB_PID" 2>/dev/null || true
        wait "$DB_PID" 2>/dev/null || true
        echo "== database stopped" >&2
    fi
}
trap stop_db EXIT
db_ping() { mariadb-admin --no-defaults --socket="$DB/mysqld.sock" -uroot ping >/dev/null 2>&1; }
DB_PORT=
for p in $(seq "$DB_PORT_FIRST" $((DB_PORT_FIRST + 49))); do
    if [ "$p" -ge "$EPHEMERAL_LOW" ]; then break; fi
    # A listener there already: not ours to take.
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then continue; fi
    : >"$DB/error.log"
    mariadbd --no-defaults --datadir="$DB/data" --socket="$DB/mysqld.sock" --port="$p" \
        --bind-address=127.0.0.1 --user=root --pid-file="$DB/mysqld.pid" \
        --log-error="$DB/error.log" "${DB_OPTS[@]}" &
    DB_PID=$!
    for _ in $(seq 1 100); do
        db_ping && break
        kill -0 "$DB_PID" 2>/dev/null || break
        sleep 0.2
    done
    if db_ping; then DB_PORT=$p; break; fi
    wait "$DB_PID" 2>/dev/null || true
    DB_PID=
    if ! grep -qi 'address already in use\|can.t start server: bind' "$DB/error.log"; then
        echo "serve: the database did not start (see $DB/error.log)" >&2
        exit 1
    fi
    echo "serve: database port $p is taken; trying the next" >&2
done
[ -n "$DB_PORT" ] || { echo "serve: no free port for the database below $EPHEMERAL_LOW" >&2; exit 1; }
root_sql() { mariadb --no-defaults --socket="$DB/mysqld.sock" -uroot "$@"; }
root_sql -e "SELECT 1" >/dev/null || { echo "serve: the database did not start (see $DB/error.log)" >&2; exit 1; }

# The database, its table, and the service's own database user with a
# generated password, kept readable by its owner only.
DBINI=$HOME_DIR/Locale/ServerDB.ini
DB_PASSWORD=$(sed -n 's/^password=//p' "$DBINI" 2>/dev/null | tr -d '\r' || true)
if [ -z "$DB_PASSWORD" ]; then
    DB_PASSWORD=$(set +o pipefail; LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 24)
fi
root_sql -e "CREATE DATABASE IF NOT EXISTS resources"
root_sql resources <"$ROOT/data/userinfo.sql"
root_sql -e "CREATE USER IF NOT EXISTS 'tabulo'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
             ALTER USER 'tabulo'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
             GRANT SELECT, INSERT, UPDATE, DELETE ON resources.* TO 'tabulo'@'127.0.0.1';"
(umask 077 && printf '[DBConfig]\r\nhost=127.0.0.1\r\nuser=tabulo\r\npassword=%s\r\ndatabase=resources\r\nport=%s\r\n' \
    "$DB_PASSWORD" "$DB_PORT" >"$DBINI")
chmod 600 "$DBINI"

# Mail goes into the outbox unless a mail setting exists already.
MAILINI=$HOME_DIR/Locale/Mailpost.ini
if [ ! -f "$MAILINI" ]; then
    printf '[Mail]\r\nOutbox=%s\r\n' "$HOME_DIR/outbox" >"$MAILINI"
fi
mkdir -p "$HOME_DIR/outbox" && chmod 700 "$HOME_DIR/outbox"
export TABULO_MAIL_CONFIG=$MAILINI

# 6020 unless something already listens there.
if [ "$PORT" != 0 ] && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    echo "serve: port $PORT is taken; using a free one" >&2
    PORT=0
fi

cat <<INFO
== resource service on the demo gallery
   installation folder: $HOME_DIR
   gallery:             $GALLERY
   private folders:     $HOME_DIR/private
   database:            MariaDB on 127.0.0.1:$DB_PORT (data in $DB/data)
   server logs:         $HOME_DIR/logs/resource-server_LOG/<day>/
   mail:                $(sed -n 's/^Server=//p' "$MAILINI" | tr -d '\r' | grep . || echo "confirmation codes and new passwords arrive as files in $HOME_DIR/outbox")
   try, in another terminal (use the port printed below):
     export TABULO_HOME=$HOME_DIR
     $CLIENT --port <PORT> ls Rootlist
     $CLIENT --port <PORT> get Rootlist/Science/Experiments/volcano.avi
   stop with Ctrl-C (the database stops with the server)
INFO
mkdir -p "$HOME_DIR/logs"
"$SERVER" --home "$HOME_DIR" --listen 127.0.0.1 --port "$PORT" --db-config "$DBINI" \
    --log-dir "$HOME_DIR/logs" &
SERVER_PID=$!
trap 'kill -TERM "$SERVER_PID" 2>/dev/null || true' INT TERM
status=0
wait "$SERVER_PID" || status=$?
# A signal interrupts the first wait; wait again for the server to finish.
if kill -0 "$SERVER_PID" 2>/dev/null; then wait "$SERVER_PID" || status=$?; fi
exit $status
