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
# Nor do they load what only other features need: the frame grab's FFmpeg
# libraries are opened by the first grab, never at start-up.
LD_DEBUG=files "$speak" --home "$home" --list 2>"$work/loaded" >/dev/null
grep -q 'file=libespeak-ng' "$work/loaded" || fail "LD_DEBUG shows no library loaded"
! grep -q 'file=libav' "$work/loaded" || fail "--list loads FFmpeg: $(grep 'file=libav' "$work/loaded" | head -3)"
grep -q '^en-us  *girl  *no  *gmw/en-US+f3  *English (America) female$' "$work/list" ||
    fail "list lacks the English girl voice"
grep -q '^cmn  *boy  *yes  *sit/cmn  *Chinese (Mandarin, latin as English)$' "$work/list" ||
    fail "list lacks Mandarin"
# --list LANG: the voices of that language (and its regional forms) only.
"$speak" --home "$home" --list zh >"$work/zh"
[ "$(grep -c ' yes ' "$work/zh")" -ge 4 ] && ! grep -q ' no ' "$work/zh" ||
    fail "--list zh is not the Chinese voices: $(cat "$work/zh")"
"$speak" --home "$home" --list en >"$work/en"
grep -q '^en-us .*English (America)$' "$work/en" && grep -q '^en-gb .*English (Great Britain)$' "$work/en" &&
    ! grep -q 'German' "$work/en" || fail "--list en is not the English voices: $(cat "$work/en")"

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

# --voice takes espeak-ng's voices and language tags, as espeak-ng -v does.
by() { echo "by-$(echo "$1" | tr '/ ()' '____').wav"; }
for voice in "English (America)" en-us EN-US gmw/en-US; do
    "$speak" --home "$home" --voice "$voice" --wav "$(by "$voice")" "Which voice is this?" ||
        fail "--voice $voice was refused"
done
"$speak" --home "$home" --voice en-us+f3 --wav by-f3.wav "Which voice is this?"
"$speak" --home "$home" --voice en-us+klatt --wav by-klatt.wav "Which voice is this?"
"$speak" --home "$home" --voice cmn --wav by-cmn.wav "Which voice is this?"
"$speak" --home "$home" --voice "Chinese (Mandarin, latin as English)" --wav by-name.wav "Which voice is this?"
for voice in en-us EN-US gmw/en-US; do
    cmp -s "$(by "English (America)")" "$(by "$voice")" || fail "--voice $voice is not English (America)"
done
cmp -s by-cmn.wav by-name.wav || fail "--voice cmn is not the Mandarin voice"
for other in by-f3.wav by-klatt.wav by-cmn.wav; do
    is_wav "$other" && ! cmp -s by-en-us.wav "$other" || fail "$other sounds like en-us"
done

# -f FILE reads the text from a file, as given on the command line.
printf 'Which voice is this?' >text.txt
"$speak" --home "$home" --voice en-us -f text.txt --wav from-file.wav
cmp -s by-en-us.wav from-file.wav || fail "-f FILE did not speak the file's text"

# --wpm: words per minute; 100 lasts more than twice as long as 400.
"$speak" --home "$home" --wpm 100 --wav slow.wav "Which voice is this?"
"$speak" --home "$home" --wpm 400 --wav fast.wav "Which voice is this?"
[ "$(stat -c %s slow.wav)" -gt $((2 * $(stat -c %s fast.wav))) ] || fail "--wpm is not heard"
# --pitch changes the sound, hardly the length (the library's tests check
# that the voice goes up).
"$speak" --home "$home" --voice en-us --pitch 90 --wav high.wav "Which voice is this?"
high=$(stat -c %s high.wav) normal=$(stat -c %s by-en-us.wav)
! cmp -s by-en-us.wav high.wav && [ $((high * 20)) -gt $((normal * 19)) ] &&
    [ $((high * 19)) -lt $((normal * 20)) ] || fail "--pitch is not heard, or changed the length"
# --ssml: the markup is read by the engine; a break of two seconds is heard.
printf '<speak>Which voice <break time="2s"/> is this?</speak>' >text.ssml
"$speak" --home "$home" --voice en-us --ssml -f text.ssml --wav ssml.wav
[ "$(stat -c %s ssml.wav)" -gt $(($(stat -c %s by-en-us.wav) + 2 * 44100)) ] ||
    fail "--ssml did not read the break"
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
for voice in "No Such Voice" en+nosuch mb/mb-en1 "en+../../x"; do
    expect_exit 1 --voice "$voice" hello
    grep -q "no voice is named" "$work/err" || fail "no message for the unknown voice $voice"
done
expect_exit 1 --list xx
expect_exit 1 -f "$work/missing.txt"
expect_exit 2 --list en de
expect_exit 2 --rate 2 --wpm 200 hello
expect_exit 2 --wpm 20 hello
expect_exit 2 --pitch 100 hello
expect_exit 2 -f "$work/text.txt" hello
expect_exit 1 --wav "$work/missing/out.wav" hello
expect_exit 1 --wav "$work" hello
expect_exit 1 --wav /dev/full hello
grep -q "No space left" "$work/err" || fail "a full device was not reported: $(cat "$work/err")"
# Text that speaks nothing is refused, as empty text is.
for text in "" "   " "$(printf '\377\376 \377')"; do
    expect_exit 1 --wav "$work/nothing.wav" "$text"
    grep -q "nothing to speak" "$work/err" || fail "no message for text '$text': $(cat "$work/err")"
    [ ! -e "$work/nothing.wav" ] || fail "a WAV file was written for text '$text'"
done
echo "speak: all checks passed"
