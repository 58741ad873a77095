#!/usr/bin/env bash
# rollbook against real stores made by rollbook-initdb: options, listings,
# export, and backup and restore between two stores.
set -u
initdb=$1
rollbook=$2
fixture=$3
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; echo "--- output"; cat "$tmp/out" 2>/dev/null; exit 1; }
one=$tmp/one
two=$tmp/two

# Usage errors: one line plus "try --help", exit 2, before the store is opened.
"$rollbook" --help >"$tmp/out" 2>&1 || fail "--help exit $?"
grep -q "restore    FILE" "$tmp/out" || fail "--help lacks the commands"
for bad in "" "frobnicate" "students" "results --class" "results --class C --from 2026-1-1" \
    "classes --out x" "export" "restore" "restore a b" "stats" "stats --student S --class C" \
    "classes --nonsense"; do
    # shellcheck disable=SC2086
    "$rollbook" --home "$tmp/none" $bad >"$tmp/out" 2>&1
    status=$?
    [ $status -eq 2 ] || fail "'$bad' exit $status, not 2"
    [ "$(wc -l <"$tmp/out")" -eq 2 ] && grep -q "try 'rollbook --help'" "$tmp/out" ||
        fail "'$bad' not reported as one line plus try --help"
done

# The wrong folder: said which one was looked in.
mkdir "$tmp/none"
"$rollbook" --home "$tmp/none" classes >"$tmp/out" 2>&1 && fail "opened a folder without a store"
grep -q "^rollbook: cannot open the store under $tmp/none: .* not found or unreadable in $tmp/none " "$tmp/out" ||
    fail "the missing store is not reported with its folder"

"$initdb" --home "$one" >/dev/null 2>&1 || fail "initdb one"
"$initdb" --home "$two" >/dev/null 2>&1 || fail "initdb two"
read -r class course < <("$fixture" "$one" 3) || fail "fixture one"
remark=$("$fixture" "$one" awkward) || fail "fixture awkward"
"$fixture" "$two" 2 >/dev/null || fail "fixture two"

# Listings as aligned columns and as CSV; an unknown class is an error.
"$rollbook" --home "$one" classes >"$tmp/out" 2>&1 || fail "classes"
grep -Eq "^class_id +class_name +grade_id +enrollment_date +students$" "$tmp/out" || fail "classes header"
grep -Eq "^$class +Class 7A +7 +3$" "$tmp/out" || fail "the class with its 3 students"
(cd "$tmp" && "$rollbook" --home one students --class "$class" --csv) >"$tmp/out" 2>&1 || fail "students --csv"
[ "$(head -1 "$tmp/out")" = "student_id,student_number,student_name,sex,device_id,group_id,row_num,col_num" ] ||
    fail "students CSV header"
grep -Eq "^[^,]+,S002,Student 02,0,2,,0,0$" "$tmp/out" || fail "student 2 with keypad 2"
"$rollbook" --home "$one" students --class NOSUCH >"$tmp/out" 2>&1
[ $? -eq 1 ] && grep -q "no class NOSUCH in the store" "$tmp/out" || fail "an unknown class is not refused"
"$rollbook" --home "$one" results --class "$class" >"$tmp/out" 2>&1 || fail "empty results"
grep -q "^(none)$" "$tmp/out" || fail "no results not said"

# Export: every table, texts quoted and escaped as CSV, bytes in hex.
"$rollbook" --home "$one" export --out "$tmp/export-one" >"$tmp/out" 2>&1 || fail "export"
grep -q "^exported 13 tables, 10 rows, to $tmp/export-one$" "$tmp/out" || fail "export summary"
"$python" - "$tmp/export-one" "$remark" <<'CHECK' || fail "export content"
import csv, sys
folder, remark = sys.argv[1], sys.argv[2]
def rows(t):
    with open(f"{folder}/{t}.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))
teachers = rows("TEACHERS")
assert [t["teacher_name"] for t in teachers] == ["Ms. \u738b"], teachers
assert teachers[0]["remark"] == remark == "line one\nline\ttwo, \"quoted\" \\ end", teachers
assert sorted(c["class_name"] for c in rows("CLASSES")) == ["Class 7A", "Zo\u00eb's \"best\", 8B"]
paper = rows("PAPER_TEST_ANSWER_SCORE")[0]
entry = lambda n, a, p: n.to_bytes(4, "little") + a.ljust(21, b"\0") + p.to_bytes(4, "little")
assert bytes.fromhex(paper["answer_score"]) == entry(1, b"A\0B", 5) + entry(2, b"it's", 0), paper
assert len(rows("STUDENTS")) == 3 and len(rows("CURRENT_CLASS_SET")) == 1
CHECK

# Backup of one, restored into two: two then exports exactly as one did.
ln -s "$tmp/real.bak" "$tmp/link.bak"
"$rollbook" --home "$one" backup --out "$tmp/link.bak" >"$tmp/out" 2>&1 || fail "backup"
grep -q "^backed up 10 rows of 13 tables to $tmp/link.bak$" "$tmp/out" || fail "backup summary"
[ -L "$tmp/link.bak" ] && [ -s "$tmp/real.bak" ] || fail "the backup did not go through the link"
"$rollbook" --home "$two" export --out "$tmp/export-two" >/dev/null 2>&1 || fail "export two"
# Refused, and the store left as it was: not a backup, a cut one, other columns.
cp "$tmp/export-one/STUDENTS.csv" "$tmp/students.csv"
head -n -1 "$tmp/real.bak" >"$tmp/cut.bak"
sed 's/^table\tLEVELS\tlevel_id/table\tLEVELS\tlevel_key/' "$tmp/real.bak" >"$tmp/columns.bak"
for bad in students.csv:"is not a backup of the classroom store" cut.bak:"cut short" \
    columns.bak:"the columns of LEVELS differ"; do
    "$rollbook" --home "$two" restore "$tmp/${bad%%:*}" >"$tmp/out" 2>&1 && fail "${bad%%:*} restored"
    grep -q "${bad#*:}" "$tmp/out" || fail "${bad%%:*}: not told why"
    "$rollbook" --home "$two" export --out "$tmp/export-after" >/dev/null 2>&1 || fail "export after"
    diff -r "$tmp/export-two" "$tmp/export-after" >/dev/null || fail "${bad%%:*} changed the store"
done
(cd "$tmp" && "$rollbook" --home two restore real.bak) >"$tmp/out" 2>&1 || fail "restore"
grep -q "^restored 10 rows from $tmp/real.bak" "$tmp/out" || fail "restore summary"
"$rollbook" --home "$two" export --out "$tmp/export-restored" >/dev/null 2>&1 || fail "export restored"
diff -r "$tmp/export-one" "$tmp/export-restored" >"$tmp/out" || fail "the restored store differs"
"$rollbook" --home "$two" classes >"$tmp/out" 2>&1 || fail "classes after restore"
grep -Eq "^$class +Class 7A +7 +3$" "$tmp/out" || fail "the restored class"

# Statistics of an empty class: zero counts, no share.
"$rollbook" --home "$two" stats --class "$class" --csv >"$tmp/out" 2>&1 || fail "stats"
grep -q "^results,0,0,0,-$" "$tmp/out" && grep -q "^attendance,0,0,0,-$" "$tmp/out" || fail "stats of an empty class"
echo ok
