#!/usr/bin/env bash
# End-to-end run of keypad-monitor against emulated keypads.
set -u
monitor=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; echo "--- output"; cat "$tmp/out" 2>/dev/null; exit 1; }

# A channel out of range is refused before anything is opened.
"$monitor" --channel 29 >"$tmp/out" 2>&1 && fail "--channel 29 accepted"
grep -q "1 to 28" "$tmp/out" || fail "no clear message for --channel 29"

# A classroom of 30 keypads for three seconds, answers appended to a CSV file.
echo "time,keypad,answer" >"$tmp/votes.csv"
echo '2026-01-01 08:00:00.000,99,"3"' >>"$tmp/votes.csv"
"$monitor" --emulate 30 --seed 11 --duration 3 --channel 12 --csv "$tmp/votes.csv" >"$tmp/out" 2>&1 ||
    fail "emulated run exited with $?"
grep -q "receiver open on channel 12" "$tmp/out" || fail "channel not reported"
grep -Eq "keypad +[0-9]+ +answer +[0-9]" "$tmp/out" || fail "no answer printed"
grep -q "== final answers" "$tmp/out" || fail "no final answers"
grep -q "== count per answer" "$tmp/out" || fail "no count per answer"
answers=$(grep -Ec "keypad +[0-9]+ +answer" "$tmp/out")
rows=$(($(wc -l <"$tmp/votes.csv") - 2))
[ "$answers" -eq "$rows" ] || fail "$answers answers printed but $rows appended"
[ "$(head -2 "$tmp/votes.csv" | tail -1)" = '2026-01-01 08:00:00.000,99,"3"' ] || fail "earlier rows not kept"
[ "$(grep -c '^time,' "$tmp/votes.csv")" -eq 1 ] || fail "header written twice"
tail -n +3 "$tmp/votes.csv" | grep -Evq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3},[0-9]+,"[0-9]+"$' &&
    fail "malformed CSV row"

# No receiver at first: reported, then picked up when it is plugged in.
"$monitor" --emulate 3 --plug-after 1 --duration 3 >"$tmp/out" 2>&1 || fail "plug-after run failed"
grep -q "no keypad receiver found" "$tmp/out" || fail "missing receiver not reported"
grep -q "receiver open on channel 1" "$tmp/out" || fail "receiver not opened after plug-in"

# Ctrl-C ends the run with the summary.
"$monitor" --emulate 30 --seed 5 >"$tmp/out" 2>&1 &
pid=$!
sleep 3
kill -INT "$pid"
wait "$pid" || fail "Ctrl-C exit status $?"
grep -q "== count per answer" "$tmp/out" || fail "no summary after Ctrl-C"
echo "ok"
