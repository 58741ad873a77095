#!/bin/sh
# speak as a person uses it: list, speak through the (test) audio output,
# write a WAV file, and refuse bad usage.
set -eu
speak=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TABULO_TEST_SINK_FILE="$work/played.wav"
home="$work/home"
mkdir -p "$home/Locale"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$speak" --home "$home" --list >"$work/list"
grep -q '^English (America) female *girl *no$' "$work/list" || fail "list lacks the English girl voice"
grep -q '^Chinese (Mandarin, latin as English) *boy *yes$' "$work/list" || fail "list lacks Mandarin"

"$speak" --home "$home" --voice "English (America)" --rate 5 "Good morning, class."
size=$(stat -c %s "$TABULO_TEST_SINK_FILE")
[ "$size" -gt 20000 ] || fail "nothing was played ($size bytes)"

echo "Hello from standard input" | "$speak" --home "$home" --boy --wav "$work/out.wav" -
[ "$(head -c 4 "$work/out.wav")" = RIFF ] || fail "no WAV file"
[ "$(stat -c %s "$work/out.wav")" -gt 20000 ] || fail "WAV file too short"

# --rate and --volume change no setting.
grep -q '^Volume=50' "$home/Locale/SystemConfig.ini" || fail "volume setting changed"

expect_exit() {
    code=$1
    shift
    set +e
    "$speak" --home "$home" "$@" >/dev/null 2>"$work/err"
    got=$?
    set -e
    [ "$got" -eq "$code" ] || fail "speak $* exited $got, not $code"
}
expect_exit 2 --rate 12 hello
expect_exit 2 --volume loud hello
expect_exit 2 --girl --boy hello
expect_exit 2
expect_exit 1 --voice "No Such Voice" hello
grep -q "no voice is named" "$work/err" || fail "no message for an unknown voice"
expect_exit 1 --wav "$work/missing/out.wav" hello
echo "speak: all checks passed"
