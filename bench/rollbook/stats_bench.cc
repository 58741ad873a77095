// The statistics queries of the store on a synthetic school, against the
// same tables, indexes, data and queries in SQLite (a count pair as one
// statement over the entries); and saving one class's answers against the
// same inserts run directly through libmariadbd. The store answers a class's
// counts from its day counts, tables that only it has (triggers keep them);
// the plans printed at the end are those of the entry-counting statements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <string>

#include "bench_env.h"
#include "paired.h"
#include "school.h"
#include "toolbelt/Toolbelt.h"

namespace rollbookbench {

namespace {

using Quoter = std::function<std::string(const std::string&)>;

// Gives DirectQuote, which takes pointer and length, the Quoter shape, so the builders in kQueries
// can write the MariaDB form of a statement.
std::string MariaQuote(const std::string& text) {
    return DirectQuote(text.data(), text.size());
}

// %Q adds the surrounding single quotes and doubles those inside, so O'Neil becomes 'O''Neil'. The
// result comes from SQLite's allocator and must go back through sqlite3_free, hence the copy into
// a std::string first.
std::string LiteQuote(const std::string& text) {
    char* quoted = sqlite3_mprintf("%Q", text.c_str());
    std::string out(quoted);
    sqlite3_free(quoted);
    return out;
}

// The statements the store composes for its statistics.
std::string Conditions(const Quoter& q, const char* subjectColumn, const std::string& subject,
                       const std::string& course, const char* dateColumn, const std::string& from,
                       const std::string& to) {
    // For student s1, no course and the month of March this gives: student_id = 's1' AND test_date
    // >= '2024-03-01' AND test_date <= '2024-03-31'. Both ends are included, and year-month-day
    // text sorts in date order. An empty course adds no condition.
    std::string sql = std::string(subjectColumn) + " = " + q(subject);
    if (!course.empty()) {
        sql += " AND course_id = " + q(course);
    }
    return sql + " AND " + dateColumn + " >= " + q(from) + " AND " + dateColumn + " <= " + q(to);
}

// Both counts of a pair in one pass, as the store counts them.
std::string CountSql(const char* table, const char* flag, const std::string& conditions) {
    // CASE without ELSE gives NULL and COUNT skips NULL, so flags 1, 1, 0 give 2 and 1, and a flag
    // of neither value counts nowhere. The ones come first, the order in which LiteCounts hands
    // them back. With no GROUP BY there is one row even when nothing matches, holding 0 and 0.
    return std::string("SELECT COUNT(CASE WHEN ") + flag + " = 1 THEN 1 END), COUNT(CASE WHEN " +
           flag + " = 0 THEN 1 END) FROM " + table + " WHERE " + conditions;
}

// The column order is a contract with LiteResults, which reads by position: 0 is test_result_id, 8
// is score, 9 is result. The text ends in WHERE and a space, so conditions can be appended
// directly.
const char* kResultColumns =
    "SELECT test_result_id, test_id, class_id, course_id, student_id, student_answer, "
    "using_time, test_date, score, result FROM TEST_RESULTS WHERE ";
// LiteAttendances reads these by position too, from attending_id at 0 to status at 6.
const char* kAttendanceColumns =
    "SELECT attending_id, student_id, class_id, course_id, attending_date, attending_time, "
    "status FROM ATTENDANCES WHERE ";

// The statement is a function of the quoting, so one definition yields the text for both databases
// and the two cannot drift apart.
struct Query {
    const char* name;
    std::function<std::string(const Quoter&, const School&)> sql;
};

// LiteSql picks entries by position, 0 to 6, so inserting or moving one here means changing the
// indexes in the benchmarks below.
const Query kQueries[] = {
    {"QueryPersonalTestResultInfo",
     [](const Quoter& q, const School& s) {
         return CountSql("TEST_RESULTS", "result",
                         Conditions(q, "student_id", s.student, "", "test_date", s.from, s.to));
     }},
    {"QueryPersonalTestResultDetailInfo",
     [](const Quoter& q, const School& s) {
         return kResultColumns +
                Conditions(q, "student_id", s.student, "", "test_date", s.from, s.to);
     }},
    {"QueryClassTestResultInfo",
     [](const Quoter& q, const School& s) {
         return CountSql("TEST_RESULTS", "result",
                         Conditions(q, "class_id", s.klass, "", "test_date", s.from, s.to));
     }},
    {"QueryClassTestResultDetailInfo",
     [](const Quoter& q, const School& s) {
         return kResultColumns + Conditions(q, "class_id", s.klass, "", "test_date", s.from, s.to);
     }},
    {"QueryTestResultByTestId",
     [](const Quoter& q, const School& s) {
         // Conditions handles one subject column and an optional course; this filter has test,
         // class and course together, so it is joined by hand.
         return CountSql("TEST_RESULTS", "result",
                         "test_id = " + q(s.test) + " AND class_id = " + q(s.klass) +
                             " AND course_id = " + q(s.testCourse) +
                             " AND test_date >= " + q(s.from) + " AND test_date <= " + q(s.to));
     }},
    {"QueryClassAttendanceInfo",
     [](const Quoter& q, const School& s) {
         return CountSql("ATTENDANCES", "status",
                         Conditions(q, "class_id", s.klass, "", "attending_date", s.from, s.to));
     }},
    {"QueryClassAttendanceDetailInfo",
     [](const Quoter& q, const School& s) {
         return kAttendanceColumns +
                Conditions(q, "class_id", s.klass, "", "attending_date", s.from, s.to);
     }},
};

// Copies a text column into a fixed char array whose size N the compiler deduces. The length must
// be below N to leave room for the terminator: a char[21] takes up to 20 bytes. NULL or longer
// text is skipped, not cut, so the field keeps what it had, which is an empty string in the zeroed
// structs of the callers.
template <std::size_t N>
void Put(char (&field)[N], sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    // Asked for after the text: sqlite3_column_text may convert the value, and the byte count then
    // belongs to the converted form.
    int length = sqlite3_column_bytes(statement, column);
    if (text != nullptr && length < static_cast<int>(N)) {
        std::memcpy(field, text, static_cast<std::size_t>(length));
        field[length] = '\0';
    }
}

// The anchor: compose, prepare, run and map, as the store does with its engine.
sqlite3_stmt* Prepare(const std::string& sql) {
    // The caller owns the statement and must finalize it; nullptr means it did not compile.
    // Nothing is cached between calls, so parsing and planning are part of the anchor's work on
    // each pass.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(TheSchool().anchor, sql.c_str(), static_cast<int>(sql.size()),
                           &statement, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    return statement;
}

// Runs a statement made by CountSql: `first` receives the ones, `second` the zeros. It returns
// false only when the statement cannot be prepared; a step without a row leaves 0 and 0 for the
// caller's comparison to judge.
bool LiteCounts(const std::string& sql, std::int32_t& first, std::int32_t& second) {
    sqlite3_stmt* statement = Prepare(sql);
    if (statement == nullptr) {
        return false;
    }
    first = second = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        first = sqlite3_column_int(statement, 0);
        second = sqlite3_column_int(statement, 1);
    }
    sqlite3_finalize(statement);
    return true;
}

bool LiteResults(const std::string& sql, std::list<st_TestResult>& list) {
    sqlite3_stmt* statement = Prepare(sql);
    if (statement == nullptr) {
        return false;
    }
    // The benchmarks reuse one list for all passes; without this the rows would pile up and
    // SameSize would fail on the second pass.
    list.clear();
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Zeroed for each row, so a column that Put skips reads as empty.
        st_TestResult r{};
        Put(r.test_result_id, statement, 0);
        Put(r.test_id, statement, 1);
        Put(r.class_id, statement, 2);
        Put(r.course_id, statement, 3);
        Put(r.student_id, statement, 4);
        Put(r.student_answer, statement, 5);
        Put(r.using_time, statement, 6);
        Put(r.test_date, statement, 7);
        r.score = sqlite3_column_int(statement, 8);
        r.result = sqlite3_column_int(statement, 9);
        list.push_back(r);
    }
    sqlite3_finalize(statement);
    return true;
}

// Works like LiteResults, with status as the one numeric column.
bool LiteAttendances(const std::string& sql, std::list<st_Attendances>& list) {
    sqlite3_stmt* statement = Prepare(sql);
    if (statement == nullptr) {
        return false;
    }
    list.clear();
    while (sqlite3_step(statement) == SQLITE_ROW) {
        st_Attendances a{};
        Put(a.attending_id, statement, 0);
        Put(a.student_id, statement, 1);
        Put(a.class_id, statement, 2);
        Put(a.course_id, statement, 3);
        Put(a.attending_date, statement, 4);
        Put(a.attending_time, statement, 5);
        a.status = sqlite3_column_int(statement, 6);
        list.push_back(a);
    }
    sqlite3_finalize(statement);
    return true;
}

// Called inside the anchor callbacks, so composing the text is part of the anchor's work, not
// preparation done beforehand.
std::string LiteSql(int query) {
    return kQueries[query].sql(LiteQuote, TheSchool());
}

// Both sides must find the same: a benchmark of wrong answers is no benchmark.
template <typename T>
bool SameSize(const std::list<T>& a, const std::list<T>& b) {
    // Only the number of rows is compared, not their contents. Two empty lists fail, because a
    // query that finds nothing would leave no rows to map.
    return a.size() == b.size() && !a.empty();
}

// The pattern of the count benchmarks: both results live outside the callbacks, and the anchor
// compares its counts with those the store left in `ours`. The store callback therefore has to run
// first; with `ours` still at 0 and 0, any other count would fail the comparison. Each callback
// reports failure by returning false.
void BM_QueryPersonalTestResultInfo(benchmark::State& state) {
    const School& s = TheSchool();
    st_TestResultFrequency ours{}, anchor{};
    Paired(
        state,
        [&] {
            return Store()->QueryPersonalTestResultInfo(s.student.c_str(), "", s.from.c_str(),
                                                        s.to.c_str(), ours) == 200;
        },
        [&] {
            return LiteCounts(LiteSql(0), anchor.result_1_count, anchor.result_0_count) &&
                   anchor.result_1_count == ours.result_1_count &&
                   anchor.result_0_count == ours.result_0_count;
        });
}

// Fetches the rows themselves and maps them into structs instead of counting them; the check is
// then on the number of rows.
void BM_QueryPersonalTestResultDetailInfo(benchmark::State& state) {
    const School& s = TheSchool();
    std::list<st_TestResult> ours, anchor;
    Paired(
        state,
        [&] {
            return Store()->QueryPersonalTestResultDetailInfo(s.student.c_str(), "", s.from.c_str(),
                                                              s.to.c_str(), ours) == 200;
        },
        [&] { return LiteResults(LiteSql(1), anchor) && SameSize(ours, anchor); });
}

// Since the store takes its figures from day counts here and the anchor from the entries, equal
// totals also show that the two agree for the range.
void BM_QueryClassTestResultInfo(benchmark::State& state) {
    const School& s = TheSchool();
    st_TestResultFrequency ours{}, anchor{};
    Paired(
        state,
        [&] {
            return Store()->QueryClassTestResultInfo(s.klass.c_str(), "", s.from.c_str(),
                                                     s.to.c_str(), ours) == 200;
        },
        [&] {
            return LiteCounts(LiteSql(2), anchor.result_1_count, anchor.result_0_count) &&
                   anchor.result_1_count == ours.result_1_count &&
                   anchor.result_0_count == ours.result_0_count;
        });
}

// Each of the 40 students answers the class's tests, so this list is about forty times as long as
// the one for a single student.
void BM_QueryClassTestResultDetailInfo(benchmark::State& state) {
    const School& s = TheSchool();
    std::list<st_TestResult> ours, anchor;
    Paired(
        state,
        [&] {
            return Store()->QueryClassTestResultDetailInfo(s.klass.c_str(), "", s.from.c_str(),
                                                           s.to.c_str(), ours) == 200;
        },
        [&] { return LiteResults(LiteSql(3), anchor) && SameSize(ours, anchor); });
}

void BM_QueryTestResultByTestId(benchmark::State& state) {
    const School& s = TheSchool();
    st_TestResultFrequency ours{}, anchor{};
    Paired(
        state,
        [&] {
            return Store()->QueryTestResultByTestId(s.test.c_str(), s.klass.c_str(),
                                                    s.testCourse.c_str(), s.from.c_str(),
                                                    s.to.c_str(), ours) == 200;
        },
        [&] {
            // A class has 40 students and each answers a test once, so ones and zeros must add up
            // to 40. A key or date range that matched only part of the test would fail here.
            return LiteCounts(LiteSql(4), anchor.result_1_count, anchor.result_0_count) &&
                   anchor.result_1_count == ours.result_1_count &&
                   anchor.result_1_count + anchor.result_0_count == 40;
        });
}

// Same pattern over attendance entries, with status in the place of result.
void BM_QueryClassAttendanceInfo(benchmark::State& state) {
    const School& s = TheSchool();
    st_AttendanceFrequency ours{}, anchor{};
    Paired(
        state,
        [&] {
            return Store()->QueryClassAttendanceInfo(s.klass.c_str(), "", s.from.c_str(),
                                                     s.to.c_str(), ours) == 200;
        },
        [&] {
            return LiteCounts(LiteSql(5), anchor.status_1_count, anchor.status_0_count) &&
                   anchor.status_1_count == ours.status_1_count &&
                   anchor.status_0_count == ours.status_0_count;
        });
}

// With one entry per student a day, the class adds 40 rows for each school day in the range.
void BM_QueryClassAttendanceDetailInfo(benchmark::State& state) {
    const School& s = TheSchool();
    std::list<st_Attendances> ours, anchor;
    Paired(
        state,
        [&] {
            return Store()->QueryClassAttendanceDetailInfo(s.klass.c_str(), "", s.from.c_str(),
                                                           s.to.c_str(), ours) == 200;
        },
        [&] { return LiteAttendances(LiteSql(6), anchor) && SameSize(ours, anchor); });
}

// One class's 40 answers to a test, each saved and committed on its own.
void BM_SaveClassAnswers40(benchmark::State& state) {
    MYSQL* m = Direct();
    std::list<st_TestResult> answers;
    // Built once, outside the callbacks. Where i divides by 3 (0, 3, ... 39, 14 rows) the answer
    // is C with score 0 and result 0; the other 26 are A with score 5 and result 1. Student ids
    // run from c-bench-s00 to c-bench-s39.
    for (int i = 0; i < 40; ++i) {
        st_TestResult r{};
        std::strcpy(r.test_id, "bench-test");
        std::strcpy(r.class_id, "c-bench");
        std::strcpy(r.course_id, "maths");
        std::snprintf(r.student_id, sizeof r.student_id, "c-bench-s%02d", i);
        std::strcpy(r.student_answer, i % 3 ? "A" : "C");
        std::strcpy(r.using_time, "00:00:17");
        std::strcpy(r.test_date, "2024-06-30");
        r.score = i % 3 ? 5 : 0;
        r.result = i % 3 ? 1 : 0;
        answers.push_back(r);
    }
    auto quote = [](const char* text) { return DirectQuote(text, std::strlen(text)); };
    Paired(
        state,
        [&] {
            for (st_TestResult& r : answers) {
                if (Store()->SaveTestResultInfo(r) != 200) {
                    return false;
                }
            }
            return true;
        },
        [&] {
            for (const st_TestResult& r : answers) {
                char id[21] = {};
                // A new id for each insert: the same 40 answers are written on every pass, and
                // this is the only value that differs.
                GetGUID(id);
                std::string sql =
                    "INSERT INTO TEST_RESULTS (test_result_id, test_id, class_id, course_id, "
                    "student_id, student_answer, using_time, test_date, score, result) VALUES (" +
                    quote(id) + ", " + quote(r.test_id) + ", " + quote(r.class_id) + ", " +
                    quote(r.course_id) + ", " + quote(r.student_id) + ", " +
                    quote(r.student_answer) + ", " + quote(r.using_time) + ", " +
                    quote(r.test_date) + ", " + std::to_string(r.score) + ", " +
                    std::to_string(r.result) + ")";
                // An insert that succeeds but reports no affected row counts as a failure as well.
                if (mysql_real_query(m, sql.data(), sql.size()) != 0 ||
                    mysql_affected_rows(m) == 0) {
                    return false;
                }
                // Inside the loop, so each answer is its own transaction. One commit after the
                // loop would spread its cost over 40 rows and no longer compare with saving answer
                // by answer.
                mysql_commit(m);
            }
            return true;
        });
}

BENCHMARK(BM_QueryPersonalTestResultInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryPersonalTestResultDetailInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryClassTestResultInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryClassTestResultDetailInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryTestResultByTestId)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryClassAttendanceInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryClassAttendanceDetailInfo)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
// One pass is 40 saves, so a time is for the whole class: 80 ms would mean 2 ms an answer.
BENCHMARK(BM_SaveClassAnswers40)->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace

bool ReportPlans() {
    const School& school = TheSchool();
    // One bad plan makes this false for good, but the loop goes on so that the remaining plans are
    // printed too.
    bool allIndexed = true;
    std::printf("\nquery plans (MariaDB: table type key rows Extra | SQLite: detail)\n");
    for (const Query& query : kQueries) {
        std::printf("%s\n", query.name);
        std::string maria = "EXPLAIN " + query.sql(MariaQuote, school);
        if (mysql_real_query(Direct(), maria.data(), maria.size()) != 0) {
            std::printf("  MariaDB: EXPLAIN failed: %s\n", mysql_error(Direct()));
            // Without a plan nothing is shown, so a failed EXPLAIN counts against the result; the
            // SQLite plan of this query is then skipped.
            allIndexed = false;
            continue;
        }
        // Takes the whole result off the connection, which leaves it free for the next EXPLAIN.
        MYSQL_RES* result = mysql_store_result(Direct());
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            // EXPLAIN leaves some fields NULL, and a null pointer must not reach %s or
            // std::string.
            auto col = [&](int i) { return row[i] ? row[i] : "NULL"; };
            std::string table = col(2);
            // A row named <union...> stands for the temporary result of a UNION, not a stored
            // table, so it has no key to judge.
            if (table.rfind("<union", 0) == 0) {
                continue;
            }
            // Type ALL is a full table scan and column 5 is the chosen key. The key is tested in
            // the raw row because col() would turn a missing one into the text "NULL".
            bool indexed = std::strcmp(col(3), "ALL") != 0 && row[5] != nullptr;
            allIndexed = allIndexed && indexed;
            std::printf("  MariaDB: %s %s %s rows=%s %s%s\n", table.c_str(), col(3), col(5), col(8),
                        col(9), indexed ? "" : "   <-- WHOLE TABLE");
        }
        mysql_free_result(result);

        std::string lite = "EXPLAIN QUERY PLAN " + query.sql(LiteQuote, school);
        sqlite3_stmt* statement = Prepare(lite);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
            // Column 3 holds the plan as text. "SEARCH ..." is a lookup and passes; "SCAN t" alone
            // reads the table; "SCAN t USING COVERING INDEX i" walks an index and passes, as a
            // MariaDB row of type index with a key does.
            bool whole = detail.rfind("SCAN ", 0) == 0 && detail.find("INDEX") == std::string::npos;
            allIndexed = allIndexed && !whole;
            std::printf("  SQLite:  %s%s\n", detail.c_str(), whole ? "   <-- WHOLE TABLE" : "");
        }
        // Does nothing for a null statement, so this also holds when Prepare failed.
        sqlite3_finalize(statement);
    }
    std::printf("every statistics query uses an index: %s\n", allIndexed ? "yes" : "NO");
    return allIndexed;
}

}  // namespace rollbookbench

namespace rollbookbench {
namespace {

// The smallest statement each engine runs: what every query costs at least.
void BM_StatementFloor(benchmark::State& state) {
    MYSQL* m = Direct();
    sqlite3* lite = nullptr;
    sqlite3_open(":memory:", &lite);
    Paired(
        state,
        [&] {
            if (mysql_query(m, "SELECT 1") != 0) {
                return false;
            }
            // The result has to be fetched and freed even though its value is not used: until then
            // the connection accepts no further query.
            mysql_free_result(mysql_store_result(m));
            return true;
        },
        [&] {
            sqlite3_stmt* statement = nullptr;
            // Prepared anew on each pass, as Prepare does for the anchor queries, so the floor
            // includes compiling. The -1 reads the text up to its terminator.
            if (sqlite3_prepare_v2(lite, "SELECT 1", -1, &statement, nullptr) != SQLITE_OK) {
                return false;
            }
            // Read before finalizing, since the row's values are gone with the statement.
            bool ok =
                sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 1;
            sqlite3_finalize(statement);
            return ok;
        });
    // sqlite3_close refuses while statements are open; the anchor callback finalizes its own on
    // each pass.
    sqlite3_close(lite);
}
BENCHMARK(BM_StatementFloor)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rollbookbench
