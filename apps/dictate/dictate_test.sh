#!/bin/sh
# dictate as a person uses it: the phrases of a recording, the recognisers,
# file names as given, and clear failures.
set -eu
dictate=$1
data=${PARLANCE_SPEECH_TESTDATA:-/usr/share/pocketsphinx/test/data}
speech="$data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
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
grep -q 'pocketsphinx en-us (en-us, en-us.lm.bin, cmudict-en-us.dict)' "$work/out" ||
    fail "no recogniser listed: $(cat "$work/out")"

# Failures: a file that is not sound, a missing file, usage errors.
run 1 --wav "$0"
grep -q 'audio file cannot be read' "$work/err" || fail "no message for a file that is not sound"
run 1 --wav "$work/missing.wav"
run 2 --wav
run 2 unexpected
echo "dictate: all checks passed"
