/*
 * Stores single attendance entries and answers questions about a range of days, either as two
 * counts or as the full list. Both range queries check the range first and then share
 * `Conditions`, so they select by the same rules. Counts for a class can come from a table of
 * daily totals instead of the entries.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT attending_id, student_id, class_id, course_id, attending_date, attending_time, "
    "status FROM ATTENDANCES";

// The positions follow the column order of `kSelect`; change the two together.
void Map(const Row& row, st_Attendances& attendance) {
    row.Text(0, attendance.attending_id);
    row.Text(1, attendance.student_id);
    row.Text(2, attendance.class_id);
    row.Text(3, attendance.course_id);
    row.Text(4, attendance.attending_date);
    row.Text(5, attendance.attending_time);
    row.Int(6, attendance.status);
}

// "<subject> = 'x' [AND course_id = 'c'] AND attending_date >= 'from' AND ... <= 'to'"
void Conditions(REVIVAccess& sql, const Range& range) {
    // The column name goes in as raw SQL while the subject goes in as a value, so `subjectColumn`
    // must hold a column name and no outside text.
    sql.Sql(range.subjectColumn).Sql(" = ").Text(range.subject);
    // An empty course leaves the condition out, so entries of all courses match. Both dates are
    // inclusive: the same day in `from` and `to` selects that one day.
    if (range.course[0] != '\0') {
        sql.Sql(" AND course_id = ").Text(range.course);
    }
    sql.Sql(" AND attending_date >= ")
        .Text(range.from)
        .Sql(" AND attending_date <= ")
        .Text(range.to);
}

}  // namespace

int TBAttendances::Save(st_Attendances& attendance) {
    // The new key is not handed back to the caller.
    char id[21] = {};
    NewId(id);
    Sql("INSERT INTO ATTENDANCES (attending_id, student_id, class_id, course_id, attending_date, "
        "attending_time, status) VALUES (")
        .Text(id)
        .Sql(", ")
        .Text(attendance.student_id)
        .Sql(", ")
        .Text(attendance.class_id)
        .Sql(", ")
        .Text(attendance.course_id)
        .Sql(", ")
        .Text(attendance.attending_date)
        .Sql(", ")
        .Text(attendance.attending_time)
        .Sql(", ")
        .Int(attendance.status)
        .Sql(")");
    return Write(StatementKind::Insert);
}

// Writes every column except the key, so the caller has to fill the whole struct and not just the
// changed fields.
int TBAttendances::Modify(st_Attendances& attendance) {
    Sql("UPDATE ATTENDANCES SET student_id = ")
        .Text(attendance.student_id)
        .Sql(", class_id = ")
        .Text(attendance.class_id)
        .Sql(", course_id = ")
        .Text(attendance.course_id)
        .Sql(", attending_date = ")
        .Text(attendance.attending_date)
        .Sql(", attending_time = ")
        .Text(attendance.attending_time)
        .Sql(", status = ")
        .Int(attendance.status)
        .Sql(" WHERE attending_id = ")
        .Text(attendance.attending_id);
    return Write(StatementKind::Update);
}

int TBAttendances::Count(const Range& range, st_AttendanceFrequency& frequency) {
    if (!RangeComplete(range.subject, range.course, range.from, range.to)) {
        return DB_MISSING_ARGUMENT;
    }
    // Only a class can use the daily totals; other subjects are counted from the entries. Both
    // tables need the columns that Conditions names. SUM over no rows gives NULL, hence the
    // COALESCE to 0, which COUNT does not need. Days with 28 and 30 entries of status 1 add up to
    // 58.
    if (DayCountsKept() && std::string_view(range.subjectColumn) == "class_id") {
        // A class's entries are counted by day.
        Sql("SELECT COALESCE(SUM(CASE WHEN status = 1 THEN entries END), 0), "
            "COALESCE(SUM(CASE WHEN status = 0 THEN entries END), 0) "
            "FROM ATTENDANCE_DAYS_BY_CLASS WHERE ");
    } else {
        // Both counts in one pass over the entries.
        Sql("SELECT COUNT(CASE WHEN status = 1 THEN 1 END), COUNT(CASE WHEN status = 0 THEN 1 END) "
            "FROM ATTENDANCES WHERE ");
    }
    Conditions(*this, range);
    // The order matters: the first selected column is the count for status 1, the second for
    // status 0.
    return ReadCountPair(frequency.status_1_count, frequency.status_0_count);
}

int TBAttendances::Detail(const Range& range, std::list<st_Attendances>& list) {
    if (!RangeComplete(range.subject, range.course, range.from, range.to)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE ");
    Conditions(*this, range);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
