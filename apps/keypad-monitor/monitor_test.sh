#!/usr/bin/env bash
# End-to-end runs of keypad-monitor against an emulated lesson.
set -u
monitor=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; echo "--- output"; cat "$tmp/out" 2>/dev/null; exit 1; }
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}'

# Options: help, version, usage errors as one line plus "try --help", exit 2.
"$monitor" --help >"$tmp/out" 2>&1 || fail "--help exit $?"
grep -q -- "--questions N" "$tmp/out" || fail "--help lacks the options"
grep -q "time,question,event,keypad,student,keys" "$tmp/out" || fail "--help lacks the CSV columns"
"$monitor" --version >"$tmp/out" 2>&1 || fail "--version exit $?"
grep -Eq "^keypad-monitor [0-9]+\.[0-9]+" "$tmp/out" || fail "--version output"
for bad in "--channel 29" "--channel x" "--config 2" "--emulate 0" "--duration -1" "--seed 4" \
    "--nonsense" "stray" "--class-size 0" "--class 7A" "--store $tmp" "--course C" \
    "--store $tmp --class 7A --class-size 3" "--answers="; do
    # shellcheck disable=SC2086
    "$monitor" $bad >"$tmp/out" 2>&1
    status=$?
    [ $status -eq 2 ] || fail "'$bad' exit $status, not 2"
    [ "$(wc -l <"$tmp/out")" -eq 2 ] && grep -q "try 'keypad-monitor --help'" "$tmp/out" ||
        fail "'$bad' not reported as one line plus try --help"
done
"$monitor" --channel 29 2>&1 | grep -q "1 to 28" || fail "no clear message for --channel 29"

# A lesson of three questions: the teacher moves the class on, the monitor
# ends by itself after the third, and every event is in the CSV.
"$monitor" --emulate 8 --seed 11 --questions 3 --channel 12 --csv "$tmp/lesson.csv" \
    --duration 60 --verbose --class-size 10 >"$tmp/out" 2>&1 || fail "lesson exit $?"
grep -q "receiver open on channel 12" "$tmp/out" || fail "channel not reported"
for q in 1 2 3; do
    grep -Eq "^== question $q closed: 8 of 10 answered" "$tmp/out" || fail "no summary of question $q"
    grep -Eq "^question $q: [0-9]+ of 10 answered  \[1\] [0-9]+ [0-9]+%  \[2\] .*\[4\] [0-9]+ [0-9]+%" "$tmp/out" ||
        fail "no live counts for question $q"
done
grep -q "^== question 4 open" "$tmp/out" && fail "ran past --questions 3"
grep -Eq "^ +keypad +Q1 +Q2 +Q3$" "$tmp/out" || fail "no final answers per keypad and question"
[ "$(grep -Ec '^ +[0-9]+ +[0-9-]+ +[0-9-]+ +[0-9-]+$' "$tmp/out")" -eq 8 ] ||
    fail "final answers: not one row per keypad"
[ "$(head -1 "$tmp/lesson.csv")" = "time,question,event,keypad,student,keys" ] || fail "CSV header"
tail -n +2 "$tmp/lesson.csv" | grep -Evq "^$stamp,[1-3],(answer,[0-9]+,,\"[0-9]+\"|teacher,1,,\"12\")$" &&
    fail "malformed CSV row: $(tail -n +2 "$tmp/lesson.csv" | grep -Ev "^$stamp,[1-3],(answer|teacher)," | head -1)"
[ "$(grep -c ',teacher,' "$tmp/lesson.csv")" -eq 3 ] || fail "not one teacher row per question"
answers=$(grep -Ec "  keypad [0-9]+  answer " "$tmp/out")
[ "$answers" -eq "$(grep -c ',answer,' "$tmp/lesson.csv")" ] || fail "$answers answers shown, not as many logged"
for q in 1 2 3; do
    logged=$(grep ",$q,answer," "$tmp/lesson.csv" | cut -d, -f4 | sort -u | wc -l)
    shown=$(grep -E "^== question $q closed:" "$tmp/out" | grep -Eo '[0-9]+ of 10 answered' | grep -Eo '^[0-9]+')
    [ "$logged" -eq "$shown" ] || fail "question $q: $shown keypads in the summary, $logged in the CSV"
    [ "$logged" -eq 8 ] || fail "question $q: $logged of 8 keypads answered"
done

# Without --verbose the events go to the CSV only.
"$monitor" --emulate 3 --seed 11 --questions 1 --duration 30 >"$tmp/out" 2>&1 || fail "quiet run exit $?"
grep -q "  keypad [0-9]*  answer " "$tmp/out" && fail "events shown without --verbose"

# On a terminal the board is redrawn in place instead of printed as lines.
if command -v script >/dev/null; then
    TERM=xterm script -qec "'$monitor' --emulate 3 --seed 1 --questions 1 --duration 30 --class-size 4" /dev/null \
        >"$tmp/out" 2>&1 || fail "terminal run exit $?"
    [ "$(grep -o $'\033\\[H' "$tmp/out" | wc -l)" -ge 2 ] || fail "the board is not redrawn in place"
    grep -q $'^\033\\[1m3 of 4 answered' "$tmp/out" || fail "no count against the class size on the board"
    grep -q '^question 1:' "$tmp/out" && fail "counts printed as plain lines on a terminal"
    grep -Eq "== question 1 closed: 3 of 4 answered" "$tmp/out" || fail "no summary under the board at the end"
fi

# An answers file: its texts and keys name and score the questions; a line
# whose correct key no keypad can send is refused with its number.
printf '# quiz\nWhich is prime? | 3\n\nPick two | 1 2\n' >"$tmp/answers.txt"
"$monitor" --emulate 3 --seed 2 --questions 2 --answers "$tmp/answers.txt" --duration 30 >"$tmp/out" 2>&1 ||
    fail "answers run exit $?"
grep -q "^== question 1 open: Which is prime?$" "$tmp/out" || fail "question 1 without its text"
grep -Eq "^== question 1 closed: 3 keypads answered, correct 3: [0-3] \([0-9]+%\)$" "$tmp/out" || fail "question 1 not scored"
grep -Eq "^  1 2  +0 +0%  <- correct$" "$tmp/out" || fail "the correct pair of keys has no bar"
printf 'Fine | 2\nWrong | C\n' >"$tmp/bad.txt"
"$monitor" --emulate 3 --answers "$tmp/bad.txt" --duration 5 >"$tmp/out" 2>&1
[ $? -eq 1 ] && grep -q "bad.txt line 2: the correct key 'C' is not keys of a keypad" "$tmp/out" ||
    fail "a bad correct key is not refused with its line"
"$monitor" --emulate 3 --answers "$tmp/none.txt" --duration 5 >"$tmp/out" 2>&1
[ $? -eq 1 ] && grep -q "none.txt: No such file or directory" "$tmp/out" || fail "a missing answers file"

# An existing CSV with other columns is refused and left as it was.
printf 'time,question,event,keypad,keys\n2026-01-01 08:00:00.000,1,answer,99,"3"\n' >"$tmp/old.csv"
cp "$tmp/old.csv" "$tmp/old.copy"
"$monitor" --emulate 2 --duration 1 --csv "$tmp/old.csv" >"$tmp/out" 2>&1
[ $? -eq 1 ] || fail "a CSV with other columns was not refused"
cmp -s "$tmp/old.csv" "$tmp/old.copy" || fail "the refused CSV was changed"
# One with the same columns is appended to.
"$monitor" --emulate 3 --seed 2 --questions 1 --csv "$tmp/lesson.csv" --duration 30 >"$tmp/out" 2>&1 ||
    fail "appending run exit $?"
[ "$(grep -c '^time,' "$tmp/lesson.csv")" -eq 1 ] || fail "header written twice"
[ "$(grep -c ',teacher,' "$tmp/lesson.csv")" -eq 4 ] || fail "rows not appended"

# Exam mode: exam records within the first seconds, shown and logged.
"$monitor" --exams --emulate 5 --seed 3 --duration 3 --csv "$tmp/exams.csv" --verbose >"$tmp/out" 2>&1 ||
    fail "exam run exit $?"
shown=$(grep -Ec "  keypad [0-9]+  exam +info " "$tmp/out")
# The emulated sheet: the question in the first information byte, 56 answers.
logged=$(grep -Ec "^$stamp,([0-9]+),exam,[1-5],,\"0[1-9] 38 (0[1-4]){56}\"$" "$tmp/exams.csv")
[ "$shown" -ge 5 ] || fail "$shown exam records shown in 3 seconds"
[ "$shown" -eq "$logged" ] || fail "$shown exam records shown, $logged logged"
grep -q ',answer,' "$tmp/exams.csv" && fail "key sets logged with only --exams"

# No receiver at first: reported, then picked up when it is plugged in.
"$monitor" --emulate 3 --plug-after 1 --duration 3 >"$tmp/out" 2>&1 || fail "plug-after run failed"
grep -q "no keypad receiver found" "$tmp/out" || fail "missing receiver not reported"
grep -q "receiver open on channel 1" "$tmp/out" || fail "receiver not opened after plug-in"

# Ctrl-C ends the run with the summary of the open question.
"$monitor" --emulate 30 --seed 5 >"$tmp/out" 2>&1 &
pid=$!
sleep 3
kill -INT "$pid"
wait "$pid" || fail "Ctrl-C exit status $?"
grep -Eq "^== question [0-9]+ (closed|still open): " "$tmp/out" || fail "no summary after Ctrl-C"
echo "ok"
