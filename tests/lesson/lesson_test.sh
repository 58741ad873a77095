#!/usr/bin/env bash
# A lesson from the keypads to the classroom records: a store made by
# rollbook-initdb, a class of 12 students holding keypads 1..12 and one
# without a keypad; keypad-monitor runs an emulated lesson of three questions
# for it (14 keypads: two belong to no student). Every final answer of a
# student must be a test result and every answering student present, read
# back through the store (rollbook) and through its export; a store that
# refuses a save must show it and keep it in the CSV.
set -u
initdb=$1
fixture=$2
monitor=$3
rollbook=$4
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; echo "--- output"; cat "$tmp/out" 2>/dev/null; exit 1; }
home=$tmp/home

"$initdb" --home "$home" >"$tmp/out" 2>&1 || fail "rollbook-initdb"
grep -q "^rollbook-initdb: created the classroom store in $home$" "$tmp/out" || fail "initdb does not say where"
grep -q "keypad-monitor --store $home --class" "$tmp/out" || fail "initdb does not say what next"
read -r class course < <("$fixture" "$home" 12 extra) || fail "fixture"
cat >"$tmp/answers.txt" <<'ANSWERS'
# Planets
Which planet is the largest? | 3

How many moons has Mars, "the red planet"? | 2
ANSWERS

"$monitor" --store "$home" --class NOSUCH --emulate 2 --duration 5 >"$tmp/out" 2>&1
[ $? -eq 1 ] && grep -q "^keypad-monitor: no class NOSUCH in the store" "$tmp/out" || fail "an unknown class is not refused"
(cd "$tmp" && "$monitor" --store home --class "$class" --course "$course" --answers answers.txt \
    --lesson Planets --emulate 14 --seed 21 --questions 3 --csv lesson.csv --duration 90) \
    >"$tmp/out" 2>&1 || fail "lesson exit $?"

# The screen: the class's names and counts, who has not answered, strangers.
grep -q "^class Class 7A ($class): 13 students, 12 with a keypad$" "$tmp/out" || fail "no class line"
grep -q "note: Without Keypad has no keypad" "$tmp/out" || fail "no note on the student without a keypad"
for q in 1 2 3; do
    grep -Eq "^== question $q closed: 12 of 13 answered \+ 2 keypads not in the class" "$tmp/out" ||
        fail "question $q: not 12 of 13 answered"
    grep -Eq "^question $q: [0-9]+ of 13 answered" "$tmp/out" || fail "question $q: no live counts"
done
grep -Eq "^question 1: 0 of 13 answered .*not yet: Student 01, Student 02, .*Without Keypad$" "$tmp/out" ||
    fail "no list of who has not answered"
grep -Eq "^== question 1 closed: .*, correct 3: [0-9]+ \([0-9]+%\)$" "$tmp/out" || fail "question 1 not scored"
grep -Eq '^  4  #* +[0-9]+ +[0-9]+%$' "$tmp/out" || fail "no bar for answer 4"
grep -q "^  keypads not in the class: 13 14$" "$tmp/out" || fail "strangers not shown"
grep -q "^== question 3 open: Planets Q3$" "$tmp/out" || fail "question 3 not named after the lesson"
[ "$(grep -Ec '^  saved as test [^:]+: 12 results' "$tmp/out")" -eq 3 ] || fail "not three tests of 12 results"
grep -q "  keypad [0-9]*  answer" "$tmp/out" && fail "events shown without --verbose"

# Read back through the store and through the export, and compare with the CSV.
"$rollbook" --home "$home" tests --class "$class" --csv >"$tmp/tests.csv" || fail "rollbook tests"
"$rollbook" --home "$home" results --class "$class" --csv >"$tmp/results.csv" || fail "rollbook results"
"$rollbook" --home "$home" attendance --class "$class" --csv >"$tmp/attendance.csv" || fail "rollbook attendance"
"$rollbook" --home "$home" stats --class "$class" --csv >"$tmp/stats.csv" || fail "rollbook stats"
"$rollbook" --home "$home" export --out "$tmp/export" >"$tmp/out" 2>&1 || fail "rollbook export"
"$python" - "$tmp" "$(date +%F)" "$class" "$course" <<'CHECK' || fail "the store does not hold the lesson"
import csv, sys
tmp, today, cls, course = sys.argv[1:]
def rows(name):
    with open(f"{tmp}/{name}", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))
texts = {"Which planet is the largest?": ("1", "3"),
         'How many moons has Mars, "the red planet"?': ("2", "2"), "Planets Q3": ("3", "")}
finals, present = {}, set()
for r in rows("lesson.csv"):
    if r["event"] == "answer" and r["student"]:
        finals[(r["question"], r["student"])] = r["keys"]
        present.add(r["student"])
assert len(finals) == 36 and len(present) == 12, (len(finals), len(present))
def check(tests, results, attendance, where):
    q_of = {}
    for t in tests:
        q, key = texts[t["content"]]
        assert t["model_answer"] == key, (where, t)
        q_of[t["test_id"]] = q
    assert sorted(q_of.values()) == ["1", "2", "3"], (where, q_of)
    got = {}
    for r in results:
        k = (q_of[r["test_id"]], r["student_id"])
        assert k not in got, (where, "twice", k)
        got[k] = r["student_answer"]
        key = texts_by_q[k[0]]
        right = "1" if key and r["student_answer"] == key else "0"
        assert (r["result"], r["score"]) == (right, right), (where, r)
        assert r["test_date"] == today, (where, r)
        assert r["course_id"] == course, (where, r)
        assert 0 <= int(r["using_time"]) <= 10, (where, r)
    assert got == finals, (where, set(got.items()) ^ set(finals.items()))
    assert sorted(a["student_id"] for a in attendance) == sorted(present), where
    for a in attendance:
        assert (a["status"], a["attending_date"], a["course_id"]) == ("1", today, course), (where, a)
texts_by_q = {q: key for q, key in texts.values()}
check(rows("tests.csv"), rows("results.csv"), rows("attendance.csv"), "rollbook")
results = [r for r in rows("export/TEST_RESULTS.csv") if r["class_id"] == cls]
check(rows("export/TESTS.csv"), results, rows("export/ATTENDANCES.csv"), "export")
assert len(rows("export/STUDENTS.csv")) == 13
stats = {r["counts"]: r for r in rows("stats.csv")}
right = sum(1 for (q, s), keys in finals.items() if keys == texts_by_q[q])
assert (stats["results"]["flag_1"], stats["results"]["total"]) == (str(right), "36"), stats
assert (stats["attendance"]["flag_1"], stats["attendance"]["flag_0"]) == ("12", "0"), stats
CHECK

# The lesson survives a backup restored (twice, over other content) into
# another store: the same rows, and the same counts from its day counts.
"$rollbook" --home "$home" backup --out "$tmp/lesson.bak" >/dev/null 2>&1 || fail "backup"
"$initdb" --home "$tmp/copy" >/dev/null 2>&1 && "$fixture" "$tmp/copy" 3 >/dev/null || fail "second store"
for round in 1 2; do
    "$rollbook" --home "$tmp/copy" restore "$tmp/lesson.bak" >"$tmp/out" 2>&1 || fail "restore $round"
done
"$rollbook" --home "$tmp/copy" stats --class "$class" --csv >"$tmp/stats-copy.csv" || fail "stats of the copy"
cmp -s "$tmp/stats.csv" "$tmp/stats-copy.csv" || fail "the restored store counts otherwise"
"$rollbook" --home "$tmp/copy" export --out "$tmp/export-copy" >/dev/null 2>&1 || fail "export of the copy"
diff -r "$tmp/export" "$tmp/export-copy" >"$tmp/out" || fail "the restored store differs"

# A store that refuses a student's saves: shown, kept in the CSV, exit 1.
"$fixture" "$home" refuse 5 || fail "fixture refuse"
"$monitor" --store "$home" --class "$class" --emulate 12 --seed 22 --questions 1 \
    --csv "$tmp/refused.csv" --duration 60 >"$tmp/out" 2>&1
status=$?
[ $status -eq 1 ] || fail "a refused save gave exit $status, not 1"
grep -q "^keypad-monitor: question 1, Student 05: saving the result failed: the store answered 201: refused by the lesson test$" "$tmp/out" ||
    fail "the refused result is not shown"
grep -q "^keypad-monitor: 2 saves failed; they are kept in $tmp/refused.csv$" "$tmp/out" || fail "no count of failed saves"
grep -q "^  saved as test [^:]*: 11 results, 11 new attendance entries$" "$tmp/out" || fail "the others were not saved"
student5=$(grep ',answer,5,' "$tmp/refused.csv" | tail -1 | cut -d, -f5)
final5=$(grep ',answer,5,' "$tmp/refused.csv" | tail -1 | cut -d, -f6)
grep -q ",1,unsaved-result,5,$student5,$final5$" "$tmp/refused.csv" || fail "the refused result is not in the CSV"
grep -q ",1,unsaved-attendance,5,$student5,\"\"$" "$tmp/refused.csv" || fail "the refused attendance is not in the CSV"
grep -q "^keypad-monitor: question 1, Student 05: saving the attendance failed: .*refused by the lesson test$" "$tmp/out" ||
    fail "the refused attendance is not shown"
echo ok
