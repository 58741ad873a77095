#!/bin/sh
# dictate as a person uses it: the phrases of a recording, the recognisers,
# file names as given, and clear failures.
set -eu
dictate=$1
read_error=$2 # the preloaded library of a read error part-way (read_error_preload.c)
data=${PARLANCE_SPEECH_TESTDATA:-/usr/share/pocketsphinx/test/data}
speech="$data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
models=${PARLANCE_SPEECH_MODELS:-/usr/share/pocketsphinx/model}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs dictate; the output goes to $work/out, stderr to $work/err, and the
# exit code must be the one given.
run() {
    code=$1
    shift
    set +e
    "$dictate" "$@" >"$work/out" 2>"$work/err"
    got=$?
    set -e
    [ "$got" -eq "$code" ] || fail "dictate $* exited $got, not $code: $(cat "$work/err")"
}

# The phrase of a recording (the general model hears "He was not an illness
# those young man"); exit 0 at the end of the file.
run 0 --wav "$speech"
grep -q '^He was not an.*young man$' "$work/out" || fail "wrong phrase: $(cat "$work/out")"

# A file name is used as the bytes it is, UTF-8 or not.
name="$work/$(printf 'caf\351.wav')"
cp "$speech" "$name"
run 0 --wav "$name"
grep -q 'young man$' "$work/out" || fail "a non-UTF-8 file name was not opened: $(cat "$work/err")"

run 0 --list
grep -q '^1  pocketsphinx en-us (en-us, en-us.lm.bin, cmudict-en-us.dict)$' "$work/out" ||
    fail "no recogniser listed: $(cat "$work/out")"
run 0 --recognizer 1 --wav "$speech"
grep -q 'young man$' "$work/out" || fail "--recognizer 1 is not the first recogniser"
run 1 --recognizer 99 --wav "$speech"
grep -q 'no recogniser 99' "$work/err" || fail "no message for a recogniser not installed"

# pocketsphinx's test recordings are raw 16 kHz samples: WAV files of them,
# with `seconds` of silence before when given.
le32() {
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) \
        $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"
}
wav_of_raw() { # OUT RAW [SECONDS]
    quiet=$((${3:-0} * 32000))
    bytes=$(($(stat -c %s "$2") + quiet))
    {
        printf RIFF; le32 $((bytes + 36)); printf 'WAVEfmt '; le32 16
        printf '\001\000\001\000'; le32 16000; le32 32000; printf '\002\000\020\000'
        printf data; le32 "$bytes"
        head -c "$quiet" /dev/zero
        cat "$2"
    } >"$1"
}
wav_of_raw "$work/goforward.wav" "$data/goforward.raw"
wav_of_raw "$work/later.wav" "$data/goforward.raw" 3
wav_of_raw "$work/something.wav" "$data/something.raw"
wav_of_raw "$work/numbers.wav" "$data/numbers.raw"

# --times: start, end (seconds into the recording) and confidence; three
# seconds of silence before the speech move it by three seconds.
run 0 --times --wav "$work/goforward.wav"
set -- $(cat "$work/out")
[ "$#" -eq 7 ] && [ "$4 $5 $6 $7" = "Go forward ten meters" ] || fail "--times printed $*"
start=$1 end=$2 confidence=$3
run 0 --times --wav "$work/later.wav"
set -- $(cat "$work/out")
awk -v s="$start" -v e="$end" -v c="$confidence" -v s3="$1" -v e3="$2" 'BEGIN {
    ok = s > 0.2 && s < 0.7 && e > s + 1 && e < 2.8 && c > 0 && c <= 1 &&
         s3 - s > 2.95 && s3 - s < 3.05 && e3 - e > 2.95 && e3 - e < 3.05
    exit ok ? 0 : 1 }' || fail "--times: $start $end $confidence, then $1 $2 three seconds later"

# --model, --dict and --lm: the given files, not the recogniser's own. With
# the turtle robot's small vocabulary every word heard is one of its words.
turtle="--dict $data/turtle.dic --lm $data/turtle.lm.bin"
run 0 --model "$models/en-us/en-us" $turtle --wav "$speech"
[ -s "$work/out" ] || fail "nothing heard with the turtle models"
for word in $(tr 'A-Z' 'a-z' <"$work/out"); do
    grep -q "^$word " "$data/turtle.dic" || fail "'$word' is not a word of the turtle dictionary"
done
run 0 $turtle --wav "$work/goforward.wav"
grep -qx 'Go forward ten meters' "$work/out" || fail "the turtle models misheard: $(cat "$work/out")"

# --keyphrase: only the phrase is heard; --threshold sets how sure it must be.
run 0 --keyphrase forward --wav "$work/goforward.wav"
grep -qx 'Forward' "$work/out" || fail "--keyphrase forward heard: $(cat "$work/out")"
run 0 --keyphrase something --wav "$work/something.wav"
[ ! -s "$work/out" ] || fail "at the default threshold 'something' was heard: $(cat "$work/out")"
run 0 --keyphrase something --threshold 1e-20 --wav "$work/something.wav"
grep -qx 'Something' "$work/out" || fail "--threshold 1e-20 did not hear 'something'"

# --jsgf: only what the grammar allows ("go forward ten meters", "go
# <direction> <distance> [meter | meters]").
run 0 --jsgf "$data/goforward.gram" --wav "$work/numbers.wav"
grep -Eqx 'Go (forward|backward) (one|two|three|four|five|six|seven|eight|nine|ten)( meters?)?' \
    "$work/out" || fail "--jsgf heard what the grammar does not allow: $(cat "$work/out")"
run 0 --jsgf "$data/goforward.gram" --wav "$work/goforward.wav"
grep -qx 'Go forward ten meters' "$work/out" || fail "--jsgf misheard: $(cat "$work/out")"

# Failures: a file that is not sound, a missing file, usage errors.
run 1 --wav "$0"
grep -q 'audio file cannot be read' "$work/err" || fail "no message for a file that is not sound"
run 1 --wav "$work/missing.wav"
# A read error part-way through the file: the phrases heard before it may be
# printed, then the failure is told with the file's name, exit 1. The
# recording is 40 seconds long, the error comes after about ten.
: >"$work/long.wav.raw"
for i in 1 2 3 4 5 6 7 8 9 10; do cat "$data/numbers.raw" >>"$work/long.wav.raw"; done
wav_of_raw "$work/long.wav" "$work/long.wav.raw"
[ "$(stat -c %s "$work/long.wav")" -gt 1000000 ] || fail "the long recording is too short"
set +e
LD_PRELOAD=$read_error ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
    TABULO_TEST_READ_ERROR_PATH=$work/long.wav TABULO_TEST_READ_ERROR_AT=320000 \
    "$dictate" --wav "$work/long.wav" >"$work/out" 2>"$work/err"
got=$?
set -e
[ "$got" -eq 1 ] || fail "a read error part-way exited $got, not 1: $(cat "$work/err")"
grep -q "long.wav" "$work/err" && grep -qi 'read' "$work/err" ||
    fail "no message naming the file that failed: $(cat "$work/err")"
run 1 --model "$work/no-model" --wav "$speech"
grep -q 'cannot load' "$work/err" || fail "no message for a missing model"
run 1 --jsgf /etc/passwd --wav "$speech"
grep -q 'cannot be read as JSGF' "$work/err" && [ ! -s "$work/out" ] ||
    fail "a file that is not a grammar was not refused cleanly"
run 2 --wav
run 2 unexpected
run 2 --keyphrase forward --jsgf "$data/goforward.gram"
run 2 --threshold 1e-20
run 2 --keyphrase forward --threshold none
run 2 --recognizer first
run 2 --list --times
echo "dictate: all checks passed"
