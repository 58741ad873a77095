// Test results and attendance with their statistics through the store.
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

// Builds a result whose fields follow from the arguments: a flag of 1 gives score 5, a flag of 0
// gives score 0, so a reader of the row can check score against result. The key field
// test_result_id stays all zero here; a test that modifies an existing entry has to fill it in
// afterwards.
st_TestResult Result(const char* student, const char* klass, const char* course, const char* date,
                     int flag, const char* test = "t1") {
    st_TestResult r{};
    Set(r.test_id, test);
    Set(r.class_id, klass);
    Set(r.course_id, course);
    Set(r.student_id, student);
    Set(r.student_answer, "AC");
    Set(r.using_time, "00:00:12");
    Set(r.test_date, date);
    r.score = flag * 5;
    r.result = flag;
    return r;
}

// Builds an attendance entry with a fixed time of day. Like Result, it leaves the key,
// attending_id, empty, and status is stored as given: 1 and 0 are the two values the frequency
// queries count.
st_Attendances Attendance(const char* student, const char* klass, const char* course,
                          const char* date, int status) {
    st_Attendances a{};
    Set(a.student_id, student);
    Set(a.class_id, klass);
    Set(a.course_id, course);
    Set(a.attending_date, date);
    Set(a.attending_time, "08:00:00");
    a.status = status;
    return a;
}

// Results of March 2024: s1 has three right answers in maths (on the first,
// the middle and the last day), s2 two right and two wrong, spread over
// maths and physics; one more of s1 falls in April.
class StatisticsTest : public ::testing::Test {
  protected:
    // The store is shared by the tests of the process, so rows left by an earlier test must go
    // before the known set is saved. The expected numbers in the tests below are worked out from
    // these two arrays; adding or changing a row means recounting them.
    void SetUp() override {
        store = Store();
        ASSERT_EQ(Exec("DELETE FROM TEST_RESULTS"), DB_SUCCESS);
        ASSERT_EQ(Exec("DELETE FROM ATTENDANCES"), DB_SUCCESS);
        const st_TestResult results[] = {
            Result("s1", "c1", "maths", "2024-03-01", 1),
            Result("s1", "c1", "maths", "2024-03-15", 1),
            Result("s1", "c1", "maths", "2024-03-31", 1),
            Result("s1", "c1", "maths", "2024-04-01", 0),
            Result("s2", "c1", "maths", "2024-03-02", 1),
            Result("s2", "c1", "physics", "2024-03-03", 1),
            Result("s2", "c1", "maths", "2024-03-04", 0),
            Result("s2", "c1", "physics", "2024-03-05", 0, "t2"),
        };
        for (st_TestResult r : results) {
            ASSERT_EQ(store->SaveTestResultInfo(r), DB_SUCCESS) << ErrInfo();
        }
        // The last row is the sole entry of class c2. It separates personal from class queries: s2
        // has three maths entries in March, but just two of them belong to c1.
        const st_Attendances attendances[] = {
            Attendance("s1", "c1", "maths", "2024-03-01", 1),
            Attendance("s1", "c1", "maths", "2024-03-08", 1),
            Attendance("s1", "c1", "physics", "2024-03-31", 1),
            Attendance("s2", "c1", "maths", "2024-03-01", 1),
            Attendance("s2", "c1", "maths", "2024-03-08", 0),
            Attendance("s2", "c2", "maths", "2024-03-08", 0),
        };
        for (st_Attendances a : attendances) {
            ASSERT_EQ(store->SaveAttendanceInfo(a), DB_SUCCESS) << ErrInfo();
        }
    }

    // Returns the pair (flag 1, flag 0) for one student. The frequency starts at -1, so a query
    // that reports success without writing its output cannot pass for a count of zero. EXPECT is
    // used because gtest's ASSERT macros need a function returning void.
    std::pair<int, int> Personal(const char* student, const char* course, const char* from,
                                 const char* to) {
        st_TestResultFrequency f{-1, -1};
        EXPECT_EQ(store->QueryPersonalTestResultInfo(student, course, from, to, f), DB_SUCCESS);
        return {f.result_1_count, f.result_0_count};
    }

    Rollbook* store = nullptr;
};

using Counts = std::pair<int, int>;

TEST_F(StatisticsTest, CountPairsSplitOnTheFlag) {
    EXPECT_EQ(Personal("s1", "", "2024-03-01", "2024-03-31"), Counts(3, 0));  // both ends inside
    EXPECT_EQ(Personal("s2", "", "2024-03-01", "2024-03-31"), Counts(2, 2));
    // An empty course means all courses, as in the line above. With maths, s2 keeps the right
    // answer of 2 March and the wrong one of 4 March, and both physics results drop out.
    EXPECT_EQ(Personal("s2", "maths", "2024-03-01", "2024-03-31"), Counts(1, 1));
    EXPECT_EQ(Personal("s2", "history", "2024-03-01", "2024-03-31"), Counts(0, 0));
    // Moving both bounds inward by one day drops the results of the 1st and the 31st and leaves
    // the 15th, so the bounds themselves belong to the range.
    EXPECT_EQ(Personal("s1", "", "2024-03-02", "2024-03-30"), Counts(1, 0));
    EXPECT_EQ(Personal("s1", "", "2024-03-31", "2024-03-01"), Counts(0, 0));  // from after to
    // The whole year also takes in the wrong answer of 1 April, which turns (3, 0) into (3, 1).
    EXPECT_EQ(Personal("s1", "", "2024-01-01", "2024-12-31"), Counts(3, 1));

    st_TestResultFrequency f{-1, -1};
    ASSERT_EQ(store->QueryClassTestResultInfo("c1", "", "2024-03-01", "2024-03-31", f), DB_SUCCESS);
    // Class c1 in March: three right answers of s1 and two of s2 make 5, and the two wrong ones
    // are both from s2. The April result lies outside.
    EXPECT_EQ(Counts(f.result_1_count, f.result_0_count), Counts(5, 2));
    ASSERT_EQ(store->QueryClassTestResultInfo("c1", "physics", "2024-03-01", "2024-03-31", f),
              DB_SUCCESS);
    EXPECT_EQ(Counts(f.result_1_count, f.result_0_count), Counts(1, 1));
    // This range runs to the end of April. Test t1 in maths then has right answers on 1, 2, 15 and
    // 31 March and wrong ones on 4 March and 1 April, hence (4, 2).
    ASSERT_EQ(store->QueryTestResultByTestId("t1", "c1", "maths", "2024-03-01", "2024-04-30", f),
              DB_SUCCESS);
    EXPECT_EQ(Counts(f.result_1_count, f.result_0_count), Counts(4, 2));
    ASSERT_EQ(store->QueryTestResultByTestId("t2", "c1", "physics", "2024-03-01", "2024-03-31", f),
              DB_SUCCESS);
    EXPECT_EQ(Counts(f.result_1_count, f.result_0_count), Counts(0, 1));

    st_AttendanceFrequency a{-1, -1};
    ASSERT_EQ(store->QueryPersonalAttendanceInfo("s1", "", "2024-03-01", "2024-03-31", a),
              DB_SUCCESS);
    EXPECT_EQ(Counts(a.status_1_count, a.status_0_count), Counts(3, 0));
    // The c1 maths entries are two of s1 with status 1 and two of s2 with status 1 and 0, giving
    // (3, 1). The absence of s2 in c2 must not be counted, or the pair would be (3, 2).
    ASSERT_EQ(store->QueryClassAttendanceInfo("c1", "maths", "2024-03-01", "2024-03-31", a),
              DB_SUCCESS);
    EXPECT_EQ(Counts(a.status_1_count, a.status_0_count), Counts(3, 1));
    // With from equal to to, the range is that one day. On 8 March c1 has s1 present and s2
    // absent.
    ASSERT_EQ(store->QueryClassAttendanceInfo("c1", "", "2024-03-08", "2024-03-08", a), DB_SUCCESS);
    EXPECT_EQ(Counts(a.status_1_count, a.status_0_count), Counts(1, 1));
}

TEST_F(StatisticsTest, DetailListsMatchTheCounts) {
    // Both lists start with one blank element. A query that appended instead of replacing the
    // contents would return five elements, not four.
    std::list<st_TestResult> viaInfo(1), viaDetail(1);
    ASSERT_EQ(store->QueryPersonalTestResultInfo("s2", "", "2024-03-01", "2024-03-31", viaInfo),
              DB_SUCCESS);
    ASSERT_EQ(
        store->QueryPersonalTestResultDetailInfo("s2", "", "2024-03-01", "2024-03-31", viaDetail),
        DB_SUCCESS);
    ASSERT_EQ(viaInfo.size(), 4u);
    ASSERT_EQ(viaDetail.size(), 4u);
    std::set<std::string> keys;
    for (const st_TestResult& r : viaDetail) {
        EXPECT_STREQ(r.student_id, "s2");
        EXPECT_STREQ(r.class_id, "c1");
        EXPECT_STREQ(r.student_answer, "AC");
        EXPECT_STREQ(r.using_time, "00:00:12");
        // Holds because Result sets the score to five times the flag. It would fail if the query
        // mixed up the two columns or took them from different rows.
        EXPECT_EQ(r.score, r.result * 5);
        keys.insert(r.test_result_id);
    }
    EXPECT_EQ(keys.size(), 4u);  // every save made its own key

    std::list<st_TestResult> classList;
    ASSERT_EQ(store->QueryClassTestResultInfo("c1", "maths", "2024-03-01", "2024-03-31", classList),
              DB_SUCCESS);
    // Three results of s1 and two of s2 in maths. The same list is passed on to the next query,
    // which finds nothing, so that one has to clear these five elements.
    EXPECT_EQ(classList.size(), 5u);
    ASSERT_EQ(
        store->QueryClassTestResultDetailInfo("c1", "", "2024-03-31", "2024-03-01", classList),
        DB_SUCCESS);
    EXPECT_TRUE(classList.empty());  // from after to

    std::list<st_Attendances> attendances(2);
    ASSERT_EQ(store->QueryPersonalAttendanceDetailInfo("s2", "maths", "2024-03-01", "2024-03-31",
                                                       attendances),
              DB_SUCCESS);
    // A personal query spans classes: the entries are 1 and 8 March in c1 and 8 March in c2. The
    // two blank elements the list began with are gone.
    EXPECT_EQ(attendances.size(), 3u);
    ASSERT_EQ(
        store->QueryClassAttendanceDetailInfo("c2", "", "2024-03-01", "2024-03-31", attendances),
        DB_SUCCESS);
    // ASSERT rather than EXPECT, since front() on an empty list is undefined behaviour.
    ASSERT_EQ(attendances.size(), 1u);
    EXPECT_STREQ(attendances.front().student_id, "s2");
    EXPECT_STREQ(attendances.front().attending_date, "2024-03-08");
    EXPECT_STREQ(attendances.front().attending_time, "08:00:00");
    EXPECT_EQ(attendances.front().status, 0);
    ASSERT_EQ(
        store->QueryClassAttendanceDetailInfo("c2", "", "2025-01-01", "2025-12-31", attendances),
        DB_SUCCESS);
    EXPECT_TRUE(attendances.empty());
}

// Runs the eight queries by subject through the same set of incomplete arguments. The outputs are
// filled beforehand with recognisable values, which must still be there at the end, because a
// refused call may not clear or overwrite them.
TEST_F(StatisticsTest, MissingArgumentsGive203AndLeaveTheOutput) {
    st_TestResultFrequency f{7, 8};
    st_AttendanceFrequency a{7, 8};
    std::list<st_TestResult> results(1);
    std::list<st_Attendances> attendances(1);
    // The subject is passed as a student id to the personal queries and as a class id to the class
    // queries.
    struct Args {
        const char* subject;
        const char* course;
        const char* from;
        const char* to;
    } refused[] = {
        {"", "", "2024-03-01", "2024-03-31"},        {nullptr, "", "2024-03-01", "2024-03-31"},
        {"s1", nullptr, "2024-03-01", "2024-03-31"}, {"s1", "", "", "2024-03-31"},
        {"s1", "", "2024-03-01", nullptr},
    };
    for (const Args& x : refused) {
        EXPECT_EQ(store->QueryPersonalTestResultInfo(x.subject, x.course, x.from, x.to, f),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(store->QueryClassTestResultInfo(x.subject, x.course, x.from, x.to, f),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(
            store->QueryPersonalTestResultDetailInfo(x.subject, x.course, x.from, x.to, results),
            DB_MISSING_ARGUMENT);
        EXPECT_EQ(store->QueryClassTestResultDetailInfo(x.subject, x.course, x.from, x.to, results),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(store->QueryPersonalAttendanceInfo(x.subject, x.course, x.from, x.to, a),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(store->QueryClassAttendanceInfo(x.subject, x.course, x.from, x.to, a),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(store->QueryPersonalAttendanceDetailInfo(x.subject, x.course, x.from, x.to,
                                                           attendances),
                  DB_MISSING_ARGUMENT);
        EXPECT_EQ(
            store->QueryClassAttendanceDetailInfo(x.subject, x.course, x.from, x.to, attendances),
            DB_MISSING_ARGUMENT);
    }
    // The query by test id is stricter: here an empty course is refused as well, so it has no form
    // that covers all courses.
    EXPECT_EQ(store->QueryTestResultByTestId("t1", "c1", "", "2024-03-01", "2024-03-31", f),
              DB_MISSING_ARGUMENT);
    EXPECT_EQ(store->QueryTestResultByTestId("", "c1", "maths", "2024-03-01", "2024-03-31", f),
              DB_MISSING_ARGUMENT);
    EXPECT_EQ(store->QueryTestResultByTestId("t1", nullptr, "maths", "2024-03-01", "2024-03-31", f),
              DB_MISSING_ARGUMENT);
    // One frequency object went through all the refused calls, so a single write by any of them to
    // these counts would show here.
    EXPECT_EQ(f.result_1_count, 7);
    EXPECT_EQ(f.result_0_count, 8);
    EXPECT_EQ(a.status_1_count, 7);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(attendances.size(), 1u);
}

TEST_F(StatisticsTest, ArgumentsAreComparedAsData) {
    // Each value would match s1 or disturb the statement under some wrong handling: the quotes if
    // pasted in unescaped, the percent sign and underscore if compared with LIKE, the trailing
    // space if the comparison ignored padding. None is a stored id or course, so the right answer
    // is (0, 0).
    const char* tricky[] = {"s1' OR '1'='1", "%",    "_1", "s\\1", "s1' UNION ALL SELECT 99 -- ",
                            "SELECT",        "s1\"", "s1 "};
    for (const char* value : tricky) {
        EXPECT_EQ(Personal(value, "", "2024-01-01", "2024-12-31"), Counts(0, 0)) << value;
        EXPECT_EQ(Personal("s1", value, "2024-01-01", "2024-12-31"), Counts(0, 0)) << value;
    }
    // A date bound is text compared as text: with a quote appended it sorts
    // just after the date, so that day itself drops out of the range.
    st_AttendanceFrequency a{-1, -1};
    // From 8 March on, c1 has s1 present and s2 absent on the 8th and s1 present on the 31st. With
    // the 8th out of the range just the last remains, (1, 0); if that day were kept, the pair
    // would be (2, 1).
    ASSERT_EQ(store->QueryClassAttendanceInfo("c1", "", "2024-03-08' OR '1'='1", "2024-12-31", a),
              DB_SUCCESS);
    EXPECT_EQ(Counts(a.status_1_count, a.status_0_count), Counts(1, 0));
    // Long arguments are data too; past the statement limit the query is
    // refused without anything being written.
    std::string longId(100000, 's');
    EXPECT_EQ(Personal(longId.c_str(), "", "2024-01-01", "2024-12-31"), Counts(0, 0));
    // The text itself is shorter than the limit. Escaping can double a text, though, and twice
    // this length exceeds the limit, so the call is refused even though this letter needs no
    // escaping.
    std::string tooLong(DB_MAX_STATEMENT_LENGTH / 2 + 1, 's');
    st_TestResultFrequency f{7, 8};
    EXPECT_EQ(
        store->QueryPersonalTestResultInfo(tooLong.c_str(), "", "2024-01-01", "2024-12-31", f),
        DB_FAILED);
    EXPECT_EQ(f.result_1_count, 7);
    EXPECT_EQ(store->GetErrCode(), 1153u);
}

// Saving chooses its own key and neither uses nor changes the one in the caller's struct;
// modifying finds its entry by the key given and replaces the other columns. The steps are checked
// first for results, then for attendance.
TEST_F(StatisticsTest, SavingKeepsTheCallersKeyModifyingRewritesByKey) {
    st_TestResult r = Result("s9", "c9", "art", "2024-05-05", 1);
    Set(r.test_result_id, "caller-key");
    ASSERT_EQ(store->SaveTestResultInfo(r), DB_SUCCESS);
    // The same struct is saved twice. If its key were used, the second save would collide with the
    // first; instead there are two entries with different keys.
    ASSERT_EQ(store->SaveTestResultInfo(r), DB_SUCCESS);
    EXPECT_STREQ(r.test_result_id, "caller-key");
    std::list<st_TestResult> saved;
    ASSERT_EQ(store->QueryPersonalTestResultDetailInfo("s9", "", "2024-05-01", "2024-05-31", saved),
              DB_SUCCESS);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_STRNE(saved.front().test_result_id, saved.back().test_result_id);
    EXPECT_STRNE(saved.front().test_result_id, "caller-key");

    std::string before = Scalar("SELECT COUNT(*) FROM TEST_RESULTS WHERE result = 0");
    // Modifying an unknown key succeeds and does nothing. The ghost has result 0, so inserting it,
    // or writing it over an entry with result 1, would raise the count taken just before.
    st_TestResult ghost = Result("s9", "c9", "art", "2024-05-05", 0);
    Set(ghost.test_result_id, "no-such-result");
    EXPECT_EQ(store->ModifyTestResultInfo(ghost), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TEST_RESULTS WHERE result = 0"), before);

    // Differs from the saved entry in each of the nine columns, so a column left out of the update
    // would keep its old value and show in the comparison below.
    st_TestResult changed = Result("s8", "c8", "music", "2024-06-06", 0, "t8");
    std::memcpy(changed.test_result_id, saved.front().test_result_id,
                sizeof changed.test_result_id);
    Set(changed.student_answer, "D");
    Set(changed.using_time, "00:01:00");
    // Breaks the usual link of five points per flag, which shows that the score is stored as given
    // and not worked out from the result.
    changed.score = 42;
    ASSERT_EQ(store->ModifyTestResultInfo(changed), DB_SUCCESS);
    // CONCAT_WS skips NULL values, so a column that became NULL would shorten the string and fail
    // the comparison.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', test_id, class_id, course_id, student_id, "
                     "student_answer, using_time, test_date, score, result) FROM TEST_RESULTS "
                     "WHERE test_result_id = " +
                     Quote(changed.test_result_id)),
              "t8|c8|music|s8|D|00:01:00|2024-06-06|42|0");

    st_Attendances a = Attendance("s7", "c7", "art", "2024-05-05", 1);
    Set(a.attending_id, "caller-key");
    ASSERT_EQ(store->SaveAttendanceInfo(a), DB_SUCCESS);
    EXPECT_STREQ(a.attending_id, "caller-key");
    std::list<st_Attendances> attendances;
    ASSERT_EQ(
        store->QueryPersonalAttendanceDetailInfo("s7", "", "2024-05-01", "2024-05-31", attendances),
        DB_SUCCESS);
    ASSERT_EQ(attendances.size(), 1u);
    // Again all columns change, including the status from 1 to 0, while the key copied below stays
    // the same.
    st_Attendances moved = Attendance("s6", "c6", "music", "2024-07-07", 0);
    std::memcpy(moved.attending_id, attendances.front().attending_id, sizeof moved.attending_id);
    Set(moved.attending_time, "09:30:00");
    ASSERT_EQ(store->ModifyAttendanceInfo(moved), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', student_id, class_id, course_id, attending_date, "
                     "attending_time, status) FROM ATTENDANCES WHERE attending_id = " +
                     Quote(moved.attending_id)),
              "s6|c6|music|2024-07-07|09:30:00|0");
}

// The counts stay exact through any mix of saves, modifications (moving an
// entry to another subject, day, course or flag) and deletes: after every
// change each count pair equals a direct count of the entries.
TEST_F(StatisticsTest, CountsStayExactThroughSavesModificationsAndDeletes) {
    // The fixed seed repeats the same sequence of numbers on each run, but keyOf leaves its choice
    // to the server's RAND(), so the entries that get modified or deleted can differ between runs.
    std::mt19937 random(2024);
    const char* students[] = {"s1", "s2", "s3"};
    const char* classes[] = {"c1", "c2"};
    const char* courses[] = {"maths", "physics"};
    const char* days[] = {"2024-03-01", "2024-03-02", "2024-03-31", "2024-04-01"};
    auto pick = [&](const auto& from) { return from[random() % std::size(from)]; };
    // Counts the rows in the table itself through the raw engine, giving the pair in the same
    // order as the frequency structs. The condition is joined without brackets, so it may hold AND
    // terms but no OR. std::stoi throws if Scalar returns one of its texts in brackets.
    auto direct = [](const std::string& table, const std::string& flag, const std::string& where) {
        return Counts(std::stoi(Scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where +
                                       " AND " + flag + " = 1")),
                      std::stoi(Scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where +
                                       " AND " + flag + " = 0")));
    };
    // Picks the key of a random existing entry. For an empty table Scalar gives "(none)", a key no
    // entry has, so the step then changes nothing.
    auto keyOf = [](const std::string& table, const std::string& column) {
        return Scalar("SELECT " + column + " FROM " + table + " ORDER BY RAND() LIMIT 1");
    };
    for (int step = 0; step < 60; ++step) {
        // Operations 0 to 2 save, modify and delete a result, 3 to 5 do the same for attendance.
        // The flag is 0 in about one case in three, so the two counts differ and a swapped pair is
        // likely to show.
        int op = static_cast<int>(random() % 6);
        int flag = static_cast<int>(random() % 3 == 0 ? 0 : 1);
        if (op == 0) {
            st_TestResult r = Result(pick(students), pick(classes), pick(courses), pick(days), flag,
                                     step % 2 ? "t1" : "t2");
            ASSERT_EQ(store->SaveTestResultInfo(r), DB_SUCCESS);
        } else if (op == 1) {
            st_TestResult r = Result(pick(students), pick(classes), pick(courses), pick(days), flag,
                                     step % 2 ? "t1" : "t2");
            Set(r.test_result_id, keyOf("TEST_RESULTS", "test_result_id"));
            ASSERT_EQ(store->ModifyTestResultInfo(r), DB_SUCCESS);
        } else if (op == 2) {
            // The deletes go straight to the table through the raw engine, so the counts have to
            // follow changes that did not pass through the store's methods.
            ASSERT_EQ(Exec("DELETE FROM TEST_RESULTS WHERE test_result_id = " +
                           Quote(keyOf("TEST_RESULTS", "test_result_id"))),
                      DB_SUCCESS);
        } else if (op == 3) {
            st_Attendances a =
                Attendance(pick(students), pick(classes), pick(courses), pick(days), flag);
            ASSERT_EQ(store->SaveAttendanceInfo(a), DB_SUCCESS);
        } else if (op == 4) {
            st_Attendances a =
                Attendance(pick(students), pick(classes), pick(courses), pick(days), flag);
            Set(a.attending_id, keyOf("ATTENDANCES", "attending_id"));
            ASSERT_EQ(store->ModifyAttendanceInfo(a), DB_SUCCESS);
        } else {
            ASSERT_EQ(Exec("DELETE FROM ATTENDANCES WHERE attending_id = " +
                           Quote(keyOf("ATTENDANCES", "attending_id"))),
                      DB_SUCCESS);
        }
        // About half the steps ask for all courses. The days are drawn independently, so from can
        // fall after to; SQL's BETWEEN is empty then too, and both sides give (0, 0).
        const std::string course = random() % 2 ? "" : pick(courses);
        const std::string from = pick(days), to = pick(days);
        // Ends in AND so that the class or student condition can follow directly; for all courses
        // it is empty.
        std::string range = (course.empty() ? "" : "course_id = '" + course + "' AND ");
        // Both classes are checked after each step, since moving an entry from c1 to c2 must lower
        // one count and raise the other.
        for (const char* klass : classes) {
            st_TestResultFrequency f{-1, -1};
            ASSERT_EQ(
                store->QueryClassTestResultInfo(klass, course.c_str(), from.c_str(), to.c_str(), f),
                DB_SUCCESS);
            EXPECT_EQ(Counts(f.result_1_count, f.result_0_count),
                      direct("TEST_RESULTS", "result",
                             range + "class_id = '" + klass + "' AND test_date BETWEEN '" + from +
                                 "' AND '" + to + "'"))
                << "step " << step;
            st_AttendanceFrequency a{-1, -1};
            ASSERT_EQ(
                store->QueryClassAttendanceInfo(klass, course.c_str(), from.c_str(), to.c_str(), a),
                DB_SUCCESS);
            EXPECT_EQ(Counts(a.status_1_count, a.status_0_count),
                      direct("ATTENDANCES", "status",
                             range + "class_id = '" + klass + "' AND attending_date BETWEEN '" +
                                 from + "' AND '" + to + "'"))
                << "step " << step;
        }
        const char* student = pick(students);
        st_TestResultFrequency p{-1, -1};
        ASSERT_EQ(store->QueryPersonalTestResultInfo(student, course.c_str(), from.c_str(),
                                                     to.c_str(), p),
                  DB_SUCCESS);
        EXPECT_EQ(Counts(p.result_1_count, p.result_0_count),
                  direct("TEST_RESULTS", "result",
                         range + "student_id = '" + student + "' AND test_date BETWEEN '" + from +
                             "' AND '" + to + "'"));
        st_AttendanceFrequency pa{-1, -1};
        ASSERT_EQ(store->QueryPersonalAttendanceInfo(student, course.c_str(), from.c_str(),
                                                     to.c_str(), pa),
                  DB_SUCCESS);
        EXPECT_EQ(Counts(pa.status_1_count, pa.status_0_count),
                  direct("ATTENDANCES", "status",
                         range + "student_id = '" + student + "' AND attending_date BETWEEN '" +
                             from + "' AND '" + to + "'"));
        // Draws a course of its own, because the one above may be empty and this query refuses an
        // empty course.
        st_TestResultFrequency t{-1, -1};
        const char* klass = pick(classes);
        const char* c = pick(courses);
        ASSERT_EQ(store->QueryTestResultByTestId("t1", klass, c, from.c_str(), to.c_str(), t),
                  DB_SUCCESS);
        EXPECT_EQ(
            Counts(t.result_1_count, t.result_0_count),
            direct("TEST_RESULTS", "result",
                   std::string("test_id = 't1' AND class_id = '") + klass + "' AND course_id = '" +
                       c + "' AND test_date BETWEEN '" + from + "' AND '" + to + "'"));
    }
}

// Results and attendance lie in class and date order, their own identifiers
// unique through an index of their own. A store made with the identifier
// alone as key is re-keyed by Init: every entry stays, the identifier stays
// unique, no data file of its own appears (even when the server would make
// one per table) and every statistic answers as before.
TEST_F(StatisticsTest, EntriesAreKeyedByClassAndDateAndOlderStoresAreRekeyed) {
    // Describes one table for both halves of the test. newKey lists its columns with commas and no
    // spaces, the form in which GROUP_CONCAT returns them.
    struct Table {
        std::string name, id, newKey, unique;
        std::string duplicate;  // an entry of another class and day under an existing identifier
    };
    const Table tables[] = {
        {"TEST_RESULTS", "test_result_id", "class_id,test_date,test_result_id", "uq_results_id",
         "INSERT INTO TEST_RESULTS (test_result_id, class_id, test_date) SELECT test_result_id, "
         "'c9', '2030-01-01' FROM TEST_RESULTS LIMIT 1"},
        {"ATTENDANCES", "attending_id", "class_id,attending_date,attending_id", "uq_attendances_id",
         "INSERT INTO ATTENDANCES (attending_id, class_id, attending_date) SELECT attending_id, "
         "'c9', '2030-01-01' FROM ATTENDANCES LIMIT 1"},
    };
    // Reads the columns of the primary key in index order from the server's own catalogue, so a
    // key with the right columns in the wrong order fails too.
    auto key = [](const Table& t) {
        return Scalar(
            "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM "
            "information_schema.STATISTICS WHERE TABLE_SCHEMA = 'REVIV' AND "
            "TABLE_NAME = '" +
            t.name + "' AND INDEX_NAME = 'PRIMARY'");
    };
    // Puts the contents of the detail lists into one string, with a bar after each entry and one
    // personal count at the end. Comparing two such strings also compares the order in which the
    // entries come back.
    auto everything = [&] {
        std::string all;
        for (const char* klass : {"c1", "c2"}) {
            std::list<st_TestResult> results;
            EXPECT_EQ(store->QueryClassTestResultDetailInfo(klass, "", "2024-01-01", "2024-12-31",
                                                            results),
                      DB_SUCCESS);
            for (const st_TestResult& r : results) {
                all += std::string(r.test_result_id) + r.student_id + r.test_date + "|";
            }
            std::list<st_Attendances> attendances;
            EXPECT_EQ(store->QueryClassAttendanceDetailInfo(klass, "maths", "2024-03-01",
                                                            "2024-03-08", attendances),
                      DB_SUCCESS);
            for (const st_Attendances& a : attendances) {
                all += std::string(a.attending_id) + a.student_id + a.attending_date + "|";
            }
        }
        all += std::to_string(Personal("s2", "", "2024-03-01", "2024-03-31").second);
        return all;
    };
    for (const Table& t : tables) {
        EXPECT_EQ(key(t), t.newKey);
        // The inserted row has a new class and day, so the primary key alone would accept it; the
        // unique index on the identifier is what refuses it. The tables must hold rows here, as
        // the INSERT copies an existing identifier.
        EXPECT_NE(Exec(t.duplicate), DB_SUCCESS) << t.name;
    }
    const std::string before = everything();
    // Makes sure the later comparison is not between two empty strings: 8 results of 2024, and 5
    // maths attendances from 1 to 8 March, four in c1 and one in c2.
    ASSERT_EQ(std::count(before.begin(), before.end(), '|'), 8 + 5) << before;

    // The keys of a store made before, on a server that makes a file per table.
    for (const Table& t : tables) {
        ASSERT_EQ(Exec("ALTER TABLE " + t.name + " DROP INDEX " + t.unique +
                       ", DROP PRIMARY KEY, ADD PRIMARY KEY (" + t.id + ")"),
                  DB_SUCCESS);
        // Stops the test if the old key is not in place, since Init would then have nothing to
        // re-key and the checks after it would prove nothing.
        ASSERT_EQ(key(t), t.id);
    }
    // Under this setting InnoDB gives a table its own file when it is rebuilt, as a change of
    // primary key does. Init has to switch it off before re-keying, or the .ibd files looked for
    // below would appear.
    ASSERT_EQ(Exec("SET GLOBAL innodb_file_per_table = ON"), DB_SUCCESS);
    store->Close();
    ASSERT_EQ(store->Init(), DB_SUCCESS);

    EXPECT_EQ(Scalar("SELECT @@GLOBAL.innodb_file_per_table"), "0");
    for (const Table& t : tables) {
        EXPECT_EQ(key(t), t.newKey);
        EXPECT_NE(Exec(t.duplicate), DB_SUCCESS) << t.name;
        EXPECT_FALSE(std::filesystem::exists(Home() + "Locale/mysql/data/REVIV/" + t.name + ".ibd"))
            << t.name;
    }
    EXPECT_EQ(everything(), before);
}

}  // namespace
