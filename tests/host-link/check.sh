#!/usr/bin/env bash
# The libraries as a host meets them: installed into a scratch prefix (then
# moved), and every host program of examples/ built against that prefix alone,
# once with CMake's package and once with pkg-config, without LD_LIBRARY_PATH.
#
#   check.sh install <build dir> <source dir> <work dir> <compiler flags>
#       installs, checks the operator files and the installed programs, and
#       builds every host both ways
#   check.sh run <host> <build dir> <source dir> <work dir>
#       runs one host's two builds and checks that each did its work
#   check.sh runtime <source dir> <work dir>
#       every library an installed program or library needs is found, and
#       comes from a package of the README's list of run-time packages
#   check.sh readme <source dir>
#       every README's host example is the text of one of the host programs
set -euo pipefail
mode=$1
shift
unset LD_LIBRARY_PATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The program a host folder builds: its add_executable name.
host_program() {
    sed -n 's/^add_executable(\([A-Za-z0-9_]*\) .*/\1/p' "$1/CMakeLists.txt"
}

install_and_build() {
    local build=$1 src=$2 work=$3 flags=${4:-}
    rm -rf "$work"
    mkdir -p "$work"
    local prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null

    # An installed program finds its libraries through its run path.
    "$prefix/bin/rollbook-initdb" --version | grep -q '^rollbook-initdb [0-9]'

    # What an operator needs: schemas, commented sample settings, the unit.
    local share=$prefix/share/tabulo f
    for f in userinfo.sql reviv.sql Locale/ipconfig.ini Locale/ServerDB.ini Locale/Mailpost.ini \
        Locale/SystemConfig.ini README.md; do
        test -s "$share/$f" || fail "share/tabulo/$f is not installed"
    done
    grep -q "^ExecStart=$prefix/bin/resource-server " "$share/resource-server.service"
    # systemd's own check of the unit (syntax, the program it starts), where
    # the tool is present.
    if command -v systemd-analyze >/dev/null; then
        systemd-analyze verify "$share/resource-server.service"
    fi

    # The host-facing platform headers are installed, the tree's own are not.
    test -f "$prefix/include/platform/message_window.h" || fail "message_window.h not installed"
    test -f "$prefix/include/platform/text.h" || fail "text.h not installed"
    test ! -e "$prefix/include/platform/fd.h" || fail "a private platform header is installed"

    # Every installed header compiles on its own from the prefix: each type it
    # names comes from an installed header.
    local header
    for header in $(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort); do
        echo "#include <$header>" |
            c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - ||
            fail "installed header $header does not compile on its own"
    done
    test ! -e "$prefix/include/media" || fail "the private media home is installed"

    # One copy of the platform layer in the process: the other libraries use
    # the shared one and carry none of its code.
    local lib
    for lib in "$prefix"/lib*/libtabulo-*.so; do
        case $lib in */libtabulo-platform.so) continue ;; esac
        if nm -DC --defined-only "$lib" | grep -q ' T platform::MessageWindow::'; then
            fail "$(basename "$lib") carries its own copy of the platform layer"
        fi
    done

    # A build without the test hooks ships no fault injection.
    if grep -q '^TABULO_TEST_HOOKS:BOOL=OFF$' "$build/CMakeCache.txt"; then
        if nm -DC "$prefix"/lib*/libtabulo-platform.so | grep -q 'platform::testing::'; then
            fail "the write-fault switch ships in a build without test hooks"
        fi
    fi

    # The whole prefix can move.
    mv "$prefix" "$work/moved"
    prefix=$work/moved
    "$prefix/bin/rollbook-initdb" --home "$work/store" >/dev/null
    test -f "$work/store/Locale/mysql/mysql.ini"
    echo "installed program: runs from a moved prefix"

    local libdir
    libdir=$(dirname "$(find "$prefix" -name 'libtabulo-platform.so' | head -1)")
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    local dir name program modules
    mkdir -p "$work/pc"
    for dir in "$src"/examples/host-*/; do
        name=$(basename "$dir")
        program=$(host_program "$dir")
        [ -n "$program" ] || fail "$name: no add_executable in its CMakeLists.txt"
        # CMake's package.
        cmake -S "$dir" -B "$work/cmake/$name" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_CXX_FLAGS="$flags" >/dev/null || fail "$name: cmake configure"
        cmake --build "$work/cmake/$name" >/dev/null || fail "$name: cmake build"
        # pkg-config: the modules named in the host's CMakeLists.txt.
        modules=$(sed -n 's/^# pkg-config: //p' "$dir/CMakeLists.txt")
        [ -n "$modules" ] || fail "$name: no '# pkg-config:' line"
        # shellcheck disable=SC2046,SC2086
        c++ -std=c++20 $flags "$dir/main.cc" -o "$work/pc/$program" \
            $(pkg-config --cflags --libs $modules) \
            -Wl,-rpath,"$(pkg-config --variable=libdir tabulo-platform)" ||
            fail "$name: pkg-config build"
        echo "built $name both ways"
    done
}

# The two builds of a host's program.
builds() {
    local work=$1 name=$2 program
    program=$(host_program "$3/examples/$name")
    echo "$work/cmake/$name/$program" "$work/pc/$program"
}

# Waits up to $2 seconds for the file $1 to hold the extended regex $3.
wait_for() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -Eq "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# An X server of our own for the camera's preview.
start_xvfb() {
    local work=$1
    exec {displayfd}<> <(:)
    Xvfb -displayfd "$displayfd" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # Stopped however the run ends (a failed check exits at once).
    trap 'kill ${host_pid:-} "$xvfb_pid" 2>/dev/null || true' EXIT
    local number
    read -r -t 10 number <&"$displayfd" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    exec {displayfd}<&-
    export DISPLAY=:$number
}

run_host() {
    local name=$1 build=$2 src=$3 work=$4
    local out=$work/run-$name
    rm -rf "$out"
    mkdir -p "$out"
    # The media hosts use the test devices (GStreamer plugin in the build
    # tree). GLib and GStreamer are not built with the sanitizers: their own
    # allocations are suppressed as in the libraries' tests.
    export GST_PLUGIN_PATH=$build/gst-plugins GST_REGISTRY=$build/gst-plugins/registry.bin
    cat "$src"/media/testing/lsan.supp "$src"/parlance/tests/*lsan.supp >"$out/lsan.supp"
    export LSAN_OPTIONS=suppressions=$out/lsan.supp
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0
    export TABULO_LOG_DIR=$out/logs
    mkdir -p "$TABULO_LOG_DIR"
    local exe n=0
    for exe in $(builds "$work" "$name" "$src"); do
        n=$((n + 1))
        local log=$out/$n.out
        case $name in
        host-cmake)
            "$exe" >"$log"
            grep -Eq '^[0-9A-Z]{20} FCDB7AF9A9FFBF18E12597111EDFEDB3$' "$log" || fail "$name: $(cat "$log")"
            compgen -G "$TABULO_LOG_DIR/$(basename "$exe")_LOG/*/USER*.txt" >/dev/null ||
                fail "$name: no log file"
            ;;
        host-multi)
            (cd "$out" && "$exe") >"$log"
            grep -Eq '^codec 3412 receiver [01] store 201$' "$log" || fail "$name: $(cat "$log")"
            ;;
        host-store)
            rm -rf "$out/store"
            "$work/moved/bin/rollbook-initdb" --home "$out/store" >/dev/null
            (cd "$out/store" && "$exe") >"$log" || fail "$name: $(cat "$log")"
            grep -q '^Class 1, grade 7: 3 students$' "$log" || fail "$name: $(cat "$log")"
            ;;
        host-keypads)
            "$exe" >"$log" || fail "$name: $(cat "$log")"
            for id in 7 8 9; do
                grep -Eq "^keypad $id: [0-9]" "$log" || fail "$name: keypad $id missing: $(cat "$log")"
            done
            grep -q '^teacher key 0x000c$' "$log" || fail "$name: no teacher key: $(cat "$log")"
            ;;
        host-thumbnail)
            ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 \
                "$out/board.png"
            TABULO_DISPLAY_DEPTH=24 "$exe" "$out/board.png" "$out/thumb.bmp" >"$log" ||
                fail "$name: $(cat "$log")"
            grep -q '^9054 bytes$' "$log" || fail "$name: $(cat "$log")"
            # A 60 x 50 bitmap that a picture tool reads back.
            [ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$out/thumb.bmp")" = 60,50 ] ||
                fail "$name: the thumbnail is not a 60 x 50 bitmap"
            # A video's thumbnail is its frame, grabbed by toolbelt's FFmpeg
            # module, found beside the installed (and moved) library.
            ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=160x120:r=25:d=2 \
                -c:v mpeg4 "$out/lesson.avi"
            TABULO_DISPLAY_DEPTH=24 "$exe" "$out/lesson.avi" "$out/video.bmp" >"$log" ||
                fail "$name: no thumbnail of a video: $(cat "$log")"
            grep -q '^9054 bytes$' "$log" || fail "$name: $(cat "$log")"
            ;;
        host-codec)
            mkdir -p "$out/home/Locale" "$out/gallery"
            head -c 50000 /dev/urandom >"$out/gallery/lesson.txt"
            printf '[Root]\r\nRootPath=%s\r\nUploadPath=%s\r\n' "$out/gallery" "$out/private" \
                >"$out/home/Locale/ipconfig.ini"
            TABULO_HOME=$out/home "$exe" 'Rootlist\lesson.txt' >"$log" || fail "$name: $(cat "$log")"
            grep -q '^command 33 result 0: 50000 bytes in 3 chunks$' "$log" || fail "$name: $(cat "$log")"
            ;;
        host-speech)
            export TABULO_HOME=$out/home-speech TABULO_TEST_SINK_FILE=$out/heard-$n.raw
            mkdir -p "$TABULO_HOME"
            "$exe" "Good morning, class." >"$log" || fail "$name: $(cat "$log")"
            grep -q '^spoken$' "$log" || fail "$name: $(cat "$log")"
            grep -q '^also in ' "$log" || fail "$name: no Chinese voice: $(cat "$log")"
            # The test sink received the speech: well over a second of sound.
            local bytes
            bytes=$(stat -c %s "$TABULO_TEST_SINK_FILE" 2>/dev/null || echo 0)
            [ "$bytes" -gt 32000 ] || fail "$name: the audio output received $bytes bytes"
            unset TABULO_HOME TABULO_TEST_SINK_FILE
            ;;
        host-dictation)
            # The test microphone plays a recording of human speech.
            TABULO_TEST_MIC_WAV=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav \
                "$exe" >"$log" || fail "$name: $(cat "$log")"
            grep -q '^recogniser: ' "$log" || fail "$name: no recogniser listed: $(cat "$log")"
            # "he was not an ill disposed young man": most of its words heard.
            local heard words=0 w
            heard=$(sed -n 's/^heard: //p' "$log" | tr '[:upper:]' '[:lower:]')
            for w in he was not an ill disposed young man; do
                [[ " $heard " == *" $w "* ]] && words=$((words + 1))
            done
            [ "$words" -ge 5 ] || fail "$name: heard '$heard'"
            ;;
        host-camera)
            start_xvfb "$out"
            local unplug=$out/unplug
            rm -f "$unplug"
            TABULO_TEST_CAMERA_UNPLUG=$unplug "$exe" "$out/photo-$n.bmp" >"$log" 2>&1 &
            local host=$!
            host_pid=$host
            wait_for "$log" 20 '^previewing in window' || fail "$name: no preview: $(cat "$log")"
            local window
            window=$(sed -n 's/^previewing in window //p' "$log")
            # The test camera's picture is drawn into the host's window.
            local drawn=no i colours=0
            for ((i = 0; i < 200; i++)); do
                colours=$("$build/tests/host-link/window_colours" "$window" || echo 0)
                if [ "$colours" -gt 20000 ]; then
                    drawn=yes
                    break
                fi
                sleep 0.1
            done
            [ $drawn = yes ] || fail "$name: nothing drawn into the window ($colours picture pixels): $(cat "$log")"
            # The photo is written by a frame after the first.
            for ((i = 0; i < 100; i++)); do
                [ -s "$out/photo-$n.bmp" ] && break
                sleep 0.1
            done
            [ -s "$out/photo-$n.bmp" ] || fail "$name: no photo"
            # Unplugged, the camera's loss reaches the host as 0x401.
            touch "$unplug"
            wait "$host" || fail "$name: $(cat "$log")"
            host_pid=
            grep -q '^camera event 0x1f 0$' "$log" || fail "$name: no device-lost event: $(cat "$log")"
            grep -q '^camera lost$' "$log" || fail "$name: $(cat "$log")"
            kill "$xvfb_pid" 2>/dev/null || true
            wait "$xvfb_pid" 2>/dev/null || true
            ;;
        *)
            fail "no run step for $name"
            ;;
        esac
        echo "$name ($([ $n = 1 ] && echo cmake || echo pkg-config)): $(tail -1 "$log")"
    done
}

# README blocks marked "<!-- host example: examples/X/main.cc -->" must be
# that file's text, and every C++ block that includes an installed header
# must be so marked.
check_readmes() {
    local src=$1
    /usr/bin/python3 - "$src" <<'PY'
import pathlib, re, sys
src = pathlib.Path(sys.argv[1])
bad = []
marked = set()
for readme in sorted(src.glob("*/README.md")) + [src / "README.md"]:
    text = readme.read_text(encoding="utf-8")
    for m in re.finditer(r"```(\w*)\n(.*?)```", text, re.S):
        before = text[:m.start()].rstrip("\n").rsplit("\n", 1)[-1]
        marker = re.fullmatch(r"<!-- host example: (\S+) -->", before.strip())
        where = f"{readme.relative_to(src)}:{text[:m.start()].count(chr(10)) + 1}"
        if marker:
            path = src / marker.group(1)
            if not path.is_file():
                bad.append(f"{where}: {marker.group(1)} does not exist")
            elif path.read_text(encoding="utf-8") != m.group(2):
                bad.append(f"{where}: differs from {marker.group(1)}")
            marked.add(marker.group(1))
        elif m.group(1) == "cpp" and re.search(r"#include <(\w+)/", m.group(2)):
            bad.append(f"{where}: a host example that is not one of examples/")
for host in sorted(src.glob("examples/host-*/main.cc")):
    if host.parent.name == "host-multi":
        continue  # the README names it; it shows no calls of its own
    rel = str(host.relative_to(src))
    if rel not in marked:
        bad.append(f"{rel}: shown in no README")
for line in bad:
    print("FAIL:", line)
sys.exit(1 if bad else 0)
PY
}

# The package that holds a file (merged /usr: dpkg knows some as /lib/...).
package_of() {
    local path
    path=$(readlink -f "$1")
    dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && return 0
    dpkg -S "${path#/usr}" 2>/dev/null | head -1 | cut -d: -f1
}

check_runtime() {
    local src=$1 work=$2 prefix=$2/moved
    local listed
    # The block after the marker line, without its fences and "apt-get install".
    listed=" $(awk '/<!-- run-time packages -->/ {on = 1; next}
        on && /^```/ {if (++fences == 2) exit; next}
        on && fences == 1' "$src/README.md" |
        sed 's/^ *apt-get install *//; s/\\$//' | tr -s ' \n' ' ') "
    [ "$listed" != "  " ] || fail "README.md has no list of run-time packages"
    local f needed lib path pkg missing=0 checked=0
    for f in "$prefix"/bin/* "$prefix"/lib*/libtabulo-*.so; do
        file -L "$f" | grep -q ELF || continue
        checked=$((checked + 1))
        local resolved
        resolved=$(ldd "$f")
        if grep -q 'not found' <<<"$resolved"; then
            fail "$(basename "$f"): $(grep 'not found' <<<"$resolved")"
        fi
        for lib in $(objdump -p "$f" | awk '$1 == "NEEDED" {print $2}'); do
            case $lib in libtabulo-*) continue ;; esac
            # "libx.so.1 => /path (addr)", or the loader as "/path/ld-linux... (addr)".
            path=$(awk -v n="$lib" '$1 == n {print $3; exit}
                n ~ /^ld-linux/ && $1 ~ ("/" n "$") {print $1; exit}' <<<"$resolved")
            pkg=$(package_of "$path")
            [ -n "$pkg" ] || fail "$(basename "$f"): $lib ($path) belongs to no package"
            case $pkg in
            # The sanitizer runtimes belong to the test builds, not to a release.
            libasan* | libubsan* | libtsan*) continue ;;
            esac
            if [[ $listed != *" $pkg "* ]]; then
                echo "$(basename "$f") needs $lib from $pkg, which README.md does not list" >&2
                missing=1
            fi
        done
    done
    [ $missing = 0 ] || fail "run-time packages missing from README.md"
    [ $checked -gt 10 ] || fail "only $checked installed files checked"
    echo "$checked installed programs and libraries: every library found, every package listed"
}

case $mode in
install) install_and_build "$@" ;;
run) run_host "$@" ;;
readme) check_readmes "$@" ;;
runtime) check_runtime "$@" ;;
*) fail "unknown mode $mode" ;;
esac
