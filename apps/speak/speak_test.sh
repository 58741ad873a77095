#!/bin/sh
# speak as a person uses it: list, speak through the (test) audio output,
# write a WAV file wherever it is pointed, and refuse bad usage.
set -eu
speak=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TABULO_TEST_SINK_FILE="$work/played.wav"
home="$work/home"
mkdir -p "$home/Locale"

fail() { echo "FAIL: $*" >&2; exit 1; }
is_wav() { [ "$(head -c 4 "$1")" = RIFF ] && [ "$(stat -L -c %s "$1")" -gt 20000 ]; }

# Listing voices and writing a file open no audio output: GStreamer is not
# even started (it would write its registry), and nothing goes to stderr.
export GST_REGISTRY="$work/registry.bin"
"$speak" --home "$home" --list >"$work/list" 2>"$work/err"
"$speak" --home "$home" --wav "$work/quiet.wav" "No sound card needed." 2>>"$work/err"
[ ! -e "$GST_REGISTRY" ] || fail "--list or --wav started the audio output"
[ ! -s "$work/err" ] || fail "--list or --wav wrote to stderr: $(cat "$work/err")"
grep -q '^English (America) female *girl *no$' "$work/list" || fail "list lacks the English girl voice"
grep -q '^Chinese (Mandarin, latin as English) *boy *yes$' "$work/list" || fail "list lacks Mandarin"

"$speak" --home "$home" --voice "English (America)" --rate 5 --volume 80 "Good morning, class."
size=$(stat -c %s "$TABULO_TEST_SINK_FILE")
[ "$size" -gt 20000 ] || fail "nothing was played ($size bytes)"
[ -e "$GST_REGISTRY" ] || fail "speaking aloud did not start the audio output"
# --rate and --volume apply to this run only: the settings keep their defaults.
grep -q '^Volume=50$' "$home/Locale/SystemConfig.ini" || fail "--volume changed the volume setting"
grep -q '^ReadSpeed=0$' "$home/Locale/SystemConfig.ini" || fail "--rate changed the reading speed"

echo "Hello from standard input" | "$speak" --home "$home" --boy --wav "$work/out.wav" -
is_wav "$work/out.wav" || fail "no WAV file"

# --wav writes where it is pointed: through links, into FIFOs and devices;
# only a regular file (or nothing) at the path is replaced.
cd "$work"
echo old >target.wav
chmod 600 target.wav
ln -s target.wav link.wav
"$speak" --home "$home" --wav link.wav "Through a link."
[ -L link.wav ] || fail "the link was replaced"
is_wav target.wav || fail "the link's target was not written"
[ "$(stat -c %a target.wav)" = 600 ] || fail "the replaced file lost its permissions"
ln -s made.wav dangling.wav
"$speak" --home "$home" --wav dangling.wav "Through a dangling link."
[ -L dangling.wav ] && is_wav made.wav || fail "a link to nothing did not make its target"
mkfifo fifo.wav
cat fifo.wav >from-fifo.wav &
"$speak" --home "$home" --wav fifo.wav "Into a pipe."
wait
[ -p fifo.wav ] || fail "the FIFO was replaced"
is_wav from-fifo.wav || fail "nothing came out of the FIFO"
ln -s /dev/null null.wav
"$speak" --home "$home" --wav null.wav "Into a device."
[ -L null.wav ] && [ -c /dev/null ] || fail "the link to a device was replaced"
ln -s /dev/stdout stdout.wav
"$speak" --home "$home" --wav stdout.wav "To standard output." >by-link.wav
[ -L stdout.wav ] && is_wav by-link.wav || fail "a link to /dev/stdout was not written through"
"$speak" --home "$home" --wav - "To standard output." >dash.wav
is_wav dash.wav && [ ! -e ./- ] || fail "--wav - did not write to standard output"
"$speak" --home "$home" --stdout "To standard output." | cat >piped.wav
is_wav piped.wav || fail "--stdout did not write to standard output"
# A file name is used as the bytes it is, UTF-8 or not.
name=$(printf 'out\351.wav')
"$speak" --home "$home" --wav "$name" "A Latin-1 name."
is_wav "$name" || fail "a non-UTF-8 file name was not used as given: $(ls)"
cd - >/dev/null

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
expect_exit 1 --wav "$work" hello
# Text that speaks nothing is refused, as empty text is.
for text in "" "   " "$(printf '\377\376 \377')"; do
    expect_exit 1 --wav "$work/nothing.wav" "$text"
    grep -q "nothing to speak" "$work/err" || fail "no message for text '$text': $(cat "$work/err")"
    [ ! -e "$work/nothing.wav" ] || fail "a WAV file was written for text '$text'"
done
echo "speak: all checks passed"
