#!/usr/bin/env bash
# Runs the resource server on an embedded default, for trying the service by
# hand: a demo gallery with a few folders and files, the private root beside
# it, both under .run/serve/ in the checkout, served on loopback.
#
#   scripts/serve.sh [--port PORT]        (./dev.sh serve builds first)
#
# Settings: TABULO_SERVE_DIR (default .run/serve), TABULO_SERVE_PORT (default
# 6020, or a free port when 6020 is taken), TABULO_DIGEST_SALT (default: one
# generated for this folder and kept in Locale/SystemConfig.ini).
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
if [ ! -e "$GALLERY/.demo" ]; then
    mkdir -p "$GALLERY/Maths" "$GALLERY/Science/Experiments" "$GALLERY/Languages"
    printf 'Welcome to the classroom resource gallery.\r\n' >"$GALLERY/Welcome.txt"
    printf 'Fractions: halves, thirds and quarters.\r\n' >"$GALLERY/Maths/fractions.txt"
    printf 'Times tables from 1 to 12.\r\n' >"$GALLERY/Maths/times-tables.txt"
    printf 'Ten English words a day.\r\n' >"$GALLERY/Languages/words.txt"
    printf 'Water boils at 100 degrees Celsius at sea level.\r\n' >"$GALLERY/Science/water.txt"
    # A larger file, so a download shows its progress over many chunks.
    head -c 3000000 /dev/urandom >"$GALLERY/Science/Experiments/volcano.avi"
    touch "$GALLERY/.demo"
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

# 6020 unless something already listens there.
if [ "$PORT" != 0 ] && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    echo "serve: port $PORT is taken; using a free one" >&2
    PORT=0
fi

cat <<INFO
== resource server on the demo gallery
   installation folder: $HOME_DIR
   gallery:             $GALLERY
   private folders:     $HOME_DIR/private
   try, in another terminal (use the port printed below):
     export TABULO_HOME=$HOME_DIR
     $CLIENT --port <PORT> ls Rootlist
     $CLIENT --port <PORT> get Rootlist/Science/Experiments/volcano.avi
   stop with Ctrl-C
INFO
exec "$SERVER" --home "$HOME_DIR" --listen 127.0.0.1 --port "$PORT"
