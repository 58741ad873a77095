/*
 * Builds one synthetic school twice, in the store's own tables through the direct connection and
 * in a SQLite file, so that the same queries can be timed on equal data. Load starts the store,
 * creates the SQLite schema, then generates results and attendances row by row; Loader gathers the
 * rows and sends each batch to both databases as identical text. Once all rows are in, both sides
 * refresh their planner statistics, and a student, a class and a test are picked as query
 * arguments. TheSchool runs this on its first call and afterwards returns the same object.
 */
#include "school.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_env.h"
#include "rollbook/StoreSetup.h"

namespace rollbookbench {

namespace {

// 50 classes x 500 tests x 40 students give 1,000,000 results, and 50 x 200 days x 40 give 400,000
// attendances. The loading message states the total as fixed text, and Load picks class 25 and
// student 17, so the sizes must not fall below those.
constexpr int kClasses = 50;
constexpr int kStudents = 40;
constexpr int kDays = 200;
constexpr int kTestsPerClass = 500;
// Load picks a course with % 6, so the length of this list and that divisor must change together.
const char* const kCourses[] = {"maths", "chinese", "english", "physics", "chemistry", "biology"};

// std::exit still destroys statics, so the store's temporary folder is removed on this path too.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_rollbook: %s\n", what.c_str());
    std::exit(1);
}

// One call may hold several statements separated by semicolons. The message quotes only the first
// 200 characters, as a batch can hold 2000 rows.
void Lite(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        Fail("sqlite: " + std::string(error ? error : "?") + " in " + sql.substr(0, 200));
    }
}

// School days: weekdays from 2023-09-04 on, 200 of them.
std::vector<std::string> SchoolDays() {
    std::vector<std::string> days;
    int year = 2023, month = 9, day = 4, weekday = 1;  // 2023-09-04 was a Monday
    auto daysIn = [](int y, int m) {
        static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The plain divisible-by-four rule is enough for the span covered: 200 weekdays are 40
        // weeks, ending on 2024-06-07, with February 2024 having 29 days.
        return m == 2 && (y % 4 == 0) ? 29 : d[m - 1];
    };
    while (static_cast<int>(days.size()) < kDays) {
        if (weekday <= 5) {
            char text[48];
            // Zero padding makes text order equal date order, which the keys and the comparison
            // with school.from rely on.
            std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
            days.emplace_back(text);
        }
        // Runs from 1 to 7 and wraps: 5 becomes 6, and 7 becomes 1.
        weekday = weekday % 7 + 1;
        if (++day > daysIn(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    return days;
}

std::string ClassId(int c) {
    char text[32];
    std::snprintf(text, sizeof text, "c%02d", c);
    return text;
}

// The class is part of the id, so the same seat number in two classes gives different students:
// class 25, student 17 is "c25-s17".
std::string StudentId(int c, int s) {
    char text[32];
    std::snprintf(text, sizeof text, "c%02d-s%02d", c, s);
    return text;
}

// The SQLite anchor's schema: the store's tables and indexes as SQLite
// spells them (binary comparison is SQLite's default). Like the store's, the
// entries are kept in class and date order (a table without row ids, keyed
// as the store's), with a unique index on their own identifiers.
const char* kAnchorSchema = R"(
CREATE TABLE TEST_RESULTS (
    test_result_id TEXT NOT NULL, test_id TEXT NOT NULL DEFAULT '',
    class_id TEXT NOT NULL DEFAULT '', course_id TEXT NOT NULL DEFAULT '',
    student_id TEXT NOT NULL DEFAULT '', student_answer TEXT NOT NULL DEFAULT '',
    using_time TEXT NOT NULL DEFAULT '', test_date TEXT NOT NULL DEFAULT '',
    score INTEGER NOT NULL DEFAULT 0, result INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (class_id, test_date, test_result_id)) WITHOUT ROWID;
CREATE UNIQUE INDEX uq_results_id ON TEST_RESULTS (test_result_id);
CREATE INDEX idx_results_student ON TEST_RESULTS (student_id, test_date, result, course_id);
CREATE INDEX idx_results_class ON TEST_RESULTS (class_id, test_date, result, course_id);
CREATE INDEX idx_results_test ON TEST_RESULTS (test_id, class_id, course_id, test_date, result);
CREATE TABLE ATTENDANCES (
    attending_id TEXT NOT NULL, student_id TEXT NOT NULL DEFAULT '',
    class_id TEXT NOT NULL DEFAULT '', course_id TEXT NOT NULL DEFAULT '',
    attending_date TEXT NOT NULL DEFAULT '', attending_time TEXT NOT NULL DEFAULT '',
    status INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (class_id, attending_date, attending_id)) WITHOUT ROWID;
CREATE UNIQUE INDEX uq_attendances_id ON ATTENDANCES (attending_id);
CREATE INDEX idx_attendances_student ON ATTENDANCES (student_id, attending_date, status, course_id);
CREATE INDEX idx_attendances_class ON ATTENDANCES (class_id, attending_date, status, course_id);
)";

// Rows go to both databases in batches: one multi-row insert per batch.
class Loader {
  public:
    // The values passed to Row must follow the order of the columns given here.
    Loader(sqlite3* lite, const char* table, const char* columns)
        : lite_(lite), head_(std::string("INSERT INTO ") + table + " (" + columns + ") VALUES ") {}
    // Sends the last, partly filled batch. Load closes a block around each Loader so that this
    // happens before the COMMIT.
    ~Loader() { Flush(); }

    void Row(const std::string& values) {
        // An empty batch means a new statement is starting, so the INSERT head goes first; later
        // rows are joined with a comma.
        batch_ += batch_.empty() ? head_ : ",";
        batch_ += "(" + values + ")";
        if (++rows_ == 2000) {
            Flush();
        }
    }
    void Flush() {
        // With 1,000,000 rows the 500th batch goes out exactly full, and the destructor then has
        // nothing to send. Without this check it would run an empty statement.
        if (rows_ == 0) {
            return;
        }
        // The same text runs on both sides, so it must stay within the SQL both accept. DirectExec
        // commits each batch, while SQLite stays in the transaction opened by Load.
        DirectExec(batch_);
        Lite(lite_, batch_);
        batch_.clear();
        rows_ = 0;
    }

  private:
    sqlite3* lite_;
    std::string head_;
    std::string batch_;
    int rows_ = 0;
};

std::string Q(const std::string& text) {
    return "'" + text + "'";
}  // generated ids: no quotes

School Load() {
    School school;
    Store();  // the store, its server and its folder
    // Store has moved the current folder to its temporary one, so the SQLite file lands there and
    // goes away with it. Asked for earlier, the path would be the folder the program was started
    // in.
    std::string path = std::filesystem::current_path().string() + "/anchor.sqlite";
    if (sqlite3_open(path.c_str(), &school.anchor) != SQLITE_OK) {
        Fail("cannot open " + path);
    }
    // The journal mode cannot be switched inside a transaction, so this precedes BEGIN. A negative
    // cache size counts KiB: 262144 KiB are 256 MiB.
    Lite(school.anchor,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
         "PRAGMA cache_size=-262144;");
    Lite(school.anchor, kAnchorSchema);
    // One transaction covers the whole load, which spares SQLite a synced commit per batch.
    Lite(school.anchor, "BEGIN");

    std::fprintf(stderr, "bench_rollbook: loading the school (1,400,000 rows, twice)...\n");
    // The fixed seed gives each run the same school. Drawing more or fewer numbers anywhere below
    // changes all the rows after that point.
    std::mt19937 random(20240301);
    std::vector<std::string> days = SchoolDays();
    long resultNumber = 0;
    {
        Loader results(school.anchor, "TEST_RESULTS",
                       "test_result_id, test_id, class_id, course_id, student_id, "
                       "student_answer, using_time, test_date, score, result");
        for (int c = 1; c <= kClasses; ++c) {
            for (int t = 0; t < kTestsPerClass; ++t) {
                std::string test = ClassId(c) + "-t" + std::to_string(t);
                // Spreads 500 tests over 200 days in date order, alternately three and two a day:
                // tests 0 to 2 fall on day 0, 3 and 4 on day 1, and 499 on day 199.
                const std::string& date = days[static_cast<size_t>(t * kDays / kTestsPerClass)];
                const char* course = kCourses[t % 6];
                for (int s = 1; s <= kStudents; ++s) {
                    char id[21];
                    std::snprintf(id, sizeof id, "r%09ld", ++resultNumber);
                    // Draws 0 to 6 count as right, about 70 percent. Answer, score and result all
                    // follow from this one value, so they agree within a row.
                    int right = (random() % 10) < 7 ? 1 : 0;
                    // The seconds run from 10 to 59, so they have two digits without padding.
                    results.Row(Q(id) + "," + Q(test) + "," + Q(ClassId(c)) + "," + Q(course) +
                                "," + Q(StudentId(c, s)) + "," + (right ? "'A'" : "'B'") +
                                ",'00:00:" + std::to_string(10 + random() % 50) + "'," + Q(date) +
                                "," + (right ? "5" : "0") + "," + std::to_string(right));
                }
            }
        }
    }
    long attendanceNumber = 0;
    {
        Loader attendances(school.anchor, "ATTENDANCES",
                           "attending_id, student_id, class_id, course_id, attending_date, "
                           "attending_time, status");
        for (int c = 1; c <= kClasses; ++c) {
            for (int d = 0; d < kDays; ++d) {
                for (int s = 1; s <= kStudents; ++s) {
                    char id[21];
                    std::snprintf(id, sizeof id, "a%09ld", ++attendanceNumber);
                    // About 95 percent are present. Absent students get a row as well, with status
                    // 0, so the row count does not depend on the draws.
                    int present = (random() % 100) < 95 ? 1 : 0;
                    attendances.Row(Q(id) + "," + Q(StudentId(c, s)) + "," + Q(ClassId(c)) + "," +
                                    Q(kCourses[d % 6]) + "," + Q(days[d]) + ",'08:00:00'," +
                                    std::to_string(present));
                }
            }
        }
    }
    Lite(school.anchor, "COMMIT");
    Lite(school.anchor, "ANALYZE");
    // Refreshes the index statistics after the bulk load, as ANALYZE did for SQLite. This
    // statement returns a result set, which DirectExec fetches and frees.
    DirectExec("ANALYZE TABLE TEST_RESULTS, ATTENDANCES");

    school.student = StudentId(25, 17);
    school.klass = ClassId(25);
    // A test of class 25 given in March.
    for (int t = 0; t < kTestsPerClass; ++t) {
        // Repeats the date formula of the load, and the course below repeats t % 6; if either
        // differs from the load, the chosen test no longer matches its rows. Load does not set
        // school.from, so it must have its value from School itself.
        const std::string& date = days[static_cast<size_t>(t * kDays / kTestsPerClass)];
        if (date >= school.from) {
            school.test = ClassId(25) + "-t" + std::to_string(t);
            school.testCourse = kCourses[t % 6];
            break;
        }
    }
    return school;
}

}  // namespace

// The first call carries the whole load, so it belongs before any timed loop.
const School& TheSchool() {
    static School school = Load();
    return school;
}

}  // namespace rollbookbench
