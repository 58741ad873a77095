/*
 * Stores test results and answers two kinds of questions about them: how many have result 1 and
 * result 0, and which entries there are. A Range names the subject column, its value, an optional
 * course and the dates; Count and Detail check it and turn it into SQL with the same Conditions,
 * so both filter alike. CountOfTest takes its own arguments, as it filters by test and class
 * together.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT test_result_id, test_id, class_id, course_id, student_id, student_answer, "
    "using_time, test_date, score, result FROM TEST_RESULTS";

// A CASE without ELSE gives NULL, and COUNT skips NULLs: results 1, 1, 0 give 2 and 1, and a
// result of 5 enters neither count. The text ends in WHERE, so its user must add a condition.
constexpr std::string_view kCountPair =
    "SELECT COUNT(CASE WHEN result = 1 THEN 1 END), COUNT(CASE WHEN result = 0 THEN 1 END) "
    "FROM TEST_RESULTS WHERE ";

void Map(const Row& row, st_TestResult& result) {
    row.Text(0, result.test_result_id);
    row.Text(1, result.test_id);
    row.Text(2, result.class_id);
    row.Text(3, result.course_id);
    row.Text(4, result.student_id);
    row.Text(5, result.student_answer);
    row.Text(6, result.using_time);
    row.Text(7, result.test_date);
    row.Int(8, result.score);
    row.Int(9, result.result);
}

}  // namespace

int TBTestResults::Save(st_TestResult& result) {
    // The new key is not handed back to the caller.
    char id[21] = {};
    NewId(id);
    Sql("INSERT INTO TEST_RESULTS (test_result_id, test_id, class_id, course_id, student_id, "
        "student_answer, using_time, test_date, score, result) VALUES (")
        .Text(id)
        .Sql(", ")
        .Text(result.test_id)
        .Sql(", ")
        .Text(result.class_id)
        .Sql(", ")
        .Text(result.course_id)
        .Sql(", ")
        .Text(result.student_id)
        .Sql(", ")
        .Text(result.student_answer)
        .Sql(", ")
        .Text(result.using_time)
        .Sql(", ")
        .Text(result.test_date)
        .Sql(", ")
        .Int(result.score)
        .Sql(", ")
        .Int(result.result)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBTestResults::Modify(st_TestResult& result) {
    Sql("UPDATE TEST_RESULTS SET test_id = ")
        .Text(result.test_id)
        .Sql(", class_id = ")
        .Text(result.class_id)
        .Sql(", course_id = ")
        .Text(result.course_id)
        .Sql(", student_id = ")
        .Text(result.student_id)
        .Sql(", student_answer = ")
        .Text(result.student_answer)
        .Sql(", using_time = ")
        .Text(result.using_time)
        .Sql(", test_date = ")
        .Text(result.test_date)
        .Sql(", score = ")
        .Int(result.score)
        .Sql(", result = ")
        .Int(result.result)
        .Sql(" WHERE test_result_id = ")
        .Text(result.test_result_id);
    return Write(StatementKind::Update);
}

namespace {

// "<subject> = 'x' [AND course_id = 'c'] AND test_date >= 'from' AND test_date <= 'to'"
void Conditions(REVIVAccess& sql, const Range& range) {
    // The column name comes from the Range as plain SQL, so it has to be a name fixed in code.
    sql.Sql(range.subjectColumn).Sql(" = ").Text(range.subject);
    // An empty course drops the condition; course itself must not be null, as its first character
    // is read.
    if (range.course[0] != '\0') {
        sql.Sql(" AND course_id = ").Text(range.course);
    }
    sql.Sql(" AND test_date >= ").Text(range.from).Sql(" AND test_date <= ").Text(range.to);
}

}  // namespace

// The day table sums its entries column; over no rows SUM is NULL, which COALESCE turns into the 0
// that COUNT would give.
int TBTestResults::Count(const Range& range, st_TestResultFrequency& frequency) {
    if (!RangeComplete(range.subject, range.course, range.from, range.to)) {
        return DB_MISSING_ARGUMENT;
    }
    // string_view compares the characters, where == on the two pointers would compare addresses.
    if (DayCountsKept() && std::string_view(range.subjectColumn) == "class_id") {
        // A class's entries are counted by day.
        Sql("SELECT COALESCE(SUM(CASE WHEN result = 1 THEN entries END), 0), "
            "COALESCE(SUM(CASE WHEN result = 0 THEN entries END), 0) "
            "FROM RESULT_DAYS_BY_CLASS WHERE ");
    } else {
        // Both counts in one pass over the entries.
        Sql(kCountPair);
    }
    // Either SELECT ends in WHERE and gets the same conditions, so RESULT_DAYS_BY_CLASS needs the
    // columns class_id, course_id and test_date too.
    Conditions(*this, range);
    return ReadCountPair(frequency.result_1_count, frequency.result_0_count);
}

int TBTestResults::Detail(const Range& range, std::list<st_TestResult>& list) {
    if (!RangeComplete(range.subject, range.course, range.from, range.to)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE ");
    Conditions(*this, range);
    return ReadList(list, Map);
}

// Needs all five texts, the course too, where Count takes an empty course as every course. It
// reads TEST_RESULTS whether or not day counts are kept.
int TBTestResults::CountOfTest(const char* testId, const char* classId, const char* courseId,
                               const char* from, const char* to,
                               st_TestResultFrequency& frequency) {
    if (IsEmpty(testId) || IsEmpty(classId) || IsEmpty(courseId) || IsEmpty(from) || IsEmpty(to)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kCountPair)
        .Sql("test_id = ")
        .Text(testId)
        .Sql(" AND class_id = ")
        .Text(classId)
        .Sql(" AND course_id = ")
        .Text(courseId)
        .Sql(" AND test_date >= ")
        .Text(from)
        .Sql(" AND test_date <= ")
        .Text(to);
    return ReadCountPair(frequency.result_1_count, frequency.result_0_count);
}

}  // namespace rollbook::detail
