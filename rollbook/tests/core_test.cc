// The store's life cycle, its result codes and how values travel: checked on
// the real embedded server.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "rollbook/StoreSetup.h"
#include "store_fixture.h"
#include "testsupport/child_check.h"
#include "testsupport/temp_dir.h"
#include "vault/Bootstrap.h"

namespace {

using namespace storetest;
namespace fs = std::filesystem;

TEST(StoreCoreTest, OneInstanceKeptInItsStaticMember) {
    Rollbook* store = Rollbook::GetInstance();
    EXPECT_EQ(store, Rollbook::GetInstance());
    EXPECT_EQ(Rollbook::m_pInstance, store);
}

// Walks through two stops and restarts in one process: Close alone, then ShutDownMysql followed by
// Close. Data must survive both, which probe shows by reading the row back.
TEST(StoreCoreTest, InitAfterCloseConnectsAgain) {
    Rollbook* store = Store();
    st_CourseInfo course{};
    Set(course.course_name, "kept across Close");
    ASSERT_EQ(store->AddCourse(course), DB_SUCCESS);

    store->Close();
    st_CourseInfo probe{};
    // probe carries only the key, so a name found in it later must have come from the database.
    std::memcpy(probe.course_id, course.course_id, sizeof probe.course_id);
    EXPECT_EQ(store->QueryCourseById(probe), DB_FAILED);  // closed: no statement runs

    ASSERT_EQ(store->Init(), DB_SUCCESS) << ErrInfo();
    ASSERT_EQ(store->QueryCourseById(probe), DB_SUCCESS);
    EXPECT_STREQ(probe.course_name, "kept across Close");

    store->ShutDownMysql();
    store->Close();
    ASSERT_EQ(store->Init(), DB_SUCCESS) << ErrInfo();
    EXPECT_EQ(store->QueryCourseById(probe), DB_SUCCESS);
}

// A single-row query that finds nothing reports DB_NO_ROW; a list query that finds nothing is a
// success. The values set beforehand make a stray write visible.
TEST(StoreCoreTest, SingleRowMissLeavesRecordAndListQueryEmptiesList) {
    Rollbook* store = Store();
    st_ClassInfo info{};
    Set(info.class_id, "no-such-class");
    Set(info.class_name, "untouched");
    info.grade_id = 9;
    EXPECT_EQ(store->QueryClassById(info), DB_NO_ROW);
    EXPECT_STREQ(info.class_name, "untouched");
    EXPECT_EQ(info.grade_id, 9);

    // Three blank entries to start with, so an empty list at the end proves that the query cleared
    // it.
    std::list<st_StudentInfo> students(3);
    EXPECT_EQ(store->GetStudentsInfo(students, "no-such-class"), DB_SUCCESS);
    EXPECT_TRUE(students.empty());
}

// MySQL by default counts a row as updated only if a value changed, so a count of 0 after an
// UPDATE cannot tell a missing row from one saved unchanged. Updates report success either way,
// where a delete that removes nothing reports DB_NOTHING_AFFECTED.
TEST(StoreCoreTest, InsertsAndDeletesThatTouchNothingGive204UpdatesNever) {
    Rollbook* store = Store();
    st_ClassInfo ghost{};
    Set(ghost.class_id, "ghost");
    EXPECT_EQ(store->DeleteClass("ghost"), DB_NOTHING_AFFECTED);
    EXPECT_EQ(store->ModifyClass(ghost), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CLASSES WHERE class_id = 'ghost'"), "0");
    EXPECT_EQ(store->UpdateStudentSeat("ghost", 1, 2), DB_SUCCESS);
}

// Shows the gap between a limit in characters and a field in bytes, with two names that both fit
// the column.
TEST(StoreCoreTest, TextAsWideAsItsFieldReadsBackEmpty) {
    Rollbook* store = Store();
    // class_name holds 30 characters, its field 30 bytes and a terminator:
    // a value of 31 or more bytes (multi-byte characters) cannot be returned.
    const std::string ban = "\xe7\x8f\xad";  // one three-byte character
    std::string thirty, thirtyOne;
    for (int i = 0; i < 10; ++i) {
        thirty += ban;
    }
    // 10 characters of 3 bytes make 30 bytes; the added x makes 31 bytes in 11 characters. Both
    // stay below the column's 30 characters, but 31 bytes leave no room for the terminator.
    thirtyOne = thirty + "x";
    ASSERT_EQ(Exec("INSERT INTO CLASSES VALUES ('w30', " + Quote(thirty) + ", 1, '2024-09-01')"),
              DB_SUCCESS);
    // Written by plain SQL, as the record's own field could not carry the 31-byte name and its
    // terminator to AddClass.
    ASSERT_EQ(Exec("INSERT INTO CLASSES VALUES ('w31', " + Quote(thirtyOne) + ", 2, '2024-09-01')"),
              DB_SUCCESS);
    st_ClassInfo fits{}, wide{};
    Set(fits.class_id, "w30");
    Set(wide.class_id, "w31");
    ASSERT_EQ(store->QueryClassById(fits), DB_SUCCESS);
    ASSERT_EQ(store->QueryClassById(wide), DB_SUCCESS);
    EXPECT_EQ(std::string(fits.class_name), thirty);
    // Just the oversized text is lost: it comes back empty, not cut short, and the columns after
    // it are still read.
    EXPECT_STREQ(wide.class_name, "");
    EXPECT_EQ(wide.grade_id, 2);
    EXPECT_STREQ(wide.enrollment_date, "2024-09-01");
}

// AddClass puts the new key into the record even if the insert then fails, so after a failure the
// record holds a key that names no row. Callers must go by the result code, not by the key being
// filled.
TEST(StoreCoreTest, GeneratedIdReachesTheRecordEvenWhenTheInsertFails) {
    Rollbook* store = Store();
    st_ClassInfo info{};
    // A field filled to the last byte has no terminator: 11 bytes do not fit
    // the 10-character column, and the insert fails.
    std::memset(info.enrollment_date, '9', sizeof info.enrollment_date);
    EXPECT_EQ(store->AddClass(info), DB_FAILED);
    // strnlen, because a key without a terminator would send strlen past the field. A length below
    // the field size then proves that a terminator is there.
    size_t idLength = strnlen(info.class_id, sizeof info.class_id);
    EXPECT_GT(idLength, 0u);
    EXPECT_LT(idLength, sizeof info.class_id);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CLASSES WHERE class_id = " + Quote(info.class_id)), "0");
    EXPECT_EQ(store->GetErrCode(), 1406u);  // ER_DATA_TOO_LONG

    st_ClassInfo other{};
    ASSERT_EQ(store->AddClass(other), DB_SUCCESS);
    EXPECT_STRNE(other.class_id, info.class_id);
}

// Sends quotes, backslashes, a comment mark, control characters and a zero byte through an insert
// and two lookups. They must return byte for byte, which shows that values are not read as SQL.
TEST(StoreCoreTest, MetacharactersAndZeroBytesAreData) {
    Rollbook* store = Store();
    const std::string nasty = "x'); DROP TABLE TEACHERS; -- \\ \" % _";
    std::string remark = "line\nnext\r\x1a 'quoted' \\back\\ ";
    // Appended by itself, since building a std::string from a literal stops at the first zero
    // byte.
    remark.push_back('\0');
    remark += "after zero";
    st_TeacherInfo teacher{};
    // The fixed-width name has to do without the zero byte, which would end it; the growable
    // remark carries its own length.
    Set(teacher.teacher_name, nasty);
    teacher.sex = 1;
    teacher.photo_url = nasty;
    teacher.remark = remark;
    ASSERT_EQ(store->AddTeacher(teacher), DB_SUCCESS) << ErrInfo();

    st_TeacherInfo byId{};
    std::memcpy(byId.teacher_id, teacher.teacher_id, sizeof byId.teacher_id);
    ASSERT_EQ(store->QueryTeacherById(byId), DB_SUCCESS);
    EXPECT_EQ(std::string(byId.teacher_name), nasty);
    EXPECT_EQ(byId.photo_url, nasty);
    EXPECT_EQ(byId.remark, remark);
    EXPECT_EQ(byId.sex, 1);

    st_TeacherInfo byName{};
    Set(byName.teacher_name, nasty);
    ASSERT_EQ(store->QueryTeacherByName(byName), DB_SUCCESS);
    EXPECT_STREQ(byName.teacher_id, teacher.teacher_id);
    // A LIKE-style pattern is no pattern: it matches only itself.
    st_TeacherInfo pattern{};
    Set(pattern.teacher_name, "%");
    EXPECT_EQ(store->QueryTeacherByName(pattern), DB_NO_ROW);
    EXPECT_EQ(Scalar("SELECT COUNT(*) > 0 FROM TEACHERS"), "1");
}

TEST(StoreCoreTest, GrowableTextsOfAnyReasonableLength) {
    Rollbook* store = Store();
    st_StudentInfo student{};
    // 300000 quotes need 600000 bytes in the statement, yet LENGTH must give 300000, as the
    // escapes belong to the SQL text and not to the value.
    student.remark.assign(300000, '\'');  // escapes to twice its size
    student.photo_url.assign(70000, 'p');
    ASSERT_EQ(store->AddStudent(student), DB_SUCCESS) << ErrInfo();
    EXPECT_EQ(Scalar("SELECT LENGTH(remark) FROM STUDENTS WHERE student_id = " +
                     Quote(student.student_id)),
              "300000");

    // Beyond the statement limit: refused, nothing written.
    st_TeacherInfo huge{};
    Set(huge.teacher_name, "too big");
    // About half the limit as it stands, but over it when each byte is allowed two for escaping:
    // with an even limit N that is 2 * (N / 2 + 1) = N + 2.
    huge.remark.assign(DB_MAX_STATEMENT_LENGTH / 2 + 1, 'r');
    std::string before = Scalar("SELECT COUNT(*) FROM TEACHERS");
    EXPECT_EQ(store->AddTeacher(huge), DB_FAILED);
    EXPECT_EQ(store->GetErrCode(), 1153u);
    EXPECT_NE(ErrInfo().find("too long"), std::string::npos);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TEACHERS"), before);
}

// Renaming LEVELS away makes valid statements fail. The answers are collected first and compared
// after the table is back, because an assertion that returned early would leave later tests
// without it.
TEST(StoreCoreTest, FailedStatementGives201WithErrorStateAndLogLine) {
    Rollbook* store = Store();
    ASSERT_EQ(Exec("RENAME TABLE LEVELS TO LEVELS_AWAY"), DB_SUCCESS);
    std::list<st_Level> levels(2);
    st_Level level{};
    int listCode = store->GetLevelsInfo(levels);
    // Taken at once: AddLevel below fails as well and sets the error state anew.
    unsigned listError = store->GetErrCode();
    std::string listText = ErrInfo();
    int addCode = store->AddLevel(level);
    ASSERT_EQ(Exec("RENAME TABLE LEVELS_AWAY TO LEVELS"), DB_SUCCESS);

    EXPECT_EQ(listCode, DB_FAILED);
    EXPECT_EQ(levels.size(), 2u);  // a failed list query leaves the list
    EXPECT_EQ(listError, 1146u);   // ER_NO_SUCH_TABLE
    EXPECT_EQ(listText, "Table 'REVIV.LEVELS' doesn't exist");
    EXPECT_EQ(addCode, DB_FAILED);
    EXPECT_NE(ErrorLog().find("\"mysql_query() fail! [Table 'REVIV.LEVELS' doesn't exist]\""),
              std::string::npos);
}

// Runs calls that lack a key through one table of lambdas. The records are zeroed, so their keys
// are empty; pointer keys are tried as null, as "" or as both.
TEST(StoreCoreTest, MissingArgumentsGive203AndRunNothing) {
    Rollbook* store = Store();
    // Each check must refuse before any statement: a table that is gone
    // would turn a statement into 201.
    std::string before = Scalar("SELECT COUNT(*) FROM CLASSES");
    st_ClassInfo cls{};
    st_CourseInfo course{};
    st_TeacherInfo teacher{};
    st_ClassCourseTeacher cct{};
    st_StudentInfo student{};
    st_UserInfo user{};
    st_Level level{};
    std::list<st_ClassCourse> classCourses;
    std::list<st_StudentInfo> students;
    // Half a key: with course_id still empty, GetTeacherByClassCourseId must refuse.
    Set(cct.class_id, "only-class");
    const std::function<int()> checks[] = {
        [&] { return store->QueryClassById(cls); },
        [&] { return store->DeleteClass(nullptr); },
        [&] { return store->DeleteClass(""); },
        [&] { return store->ModifyClass(cls); },
        [&] { return store->QueryCourseById(course); },
        [&] { return store->DeleteCourse(nullptr); },
        [&] { return store->DeleteTeacher(""); },
        [&] { return store->ModifyTeacher(teacher); },
        [&] { return store->QueryTeacherById(teacher); },
        [&] { return store->QueryTeacherByName(teacher); },
        [&] { return store->GetTeacherByClassCourseId(cct); },
        [&] { return store->DeleteClassCourseTeacher("a", nullptr); },
        [&] { return store->DeleteClassCourseTeacher("", "b"); },
        [&] { return store->GetClassCourseInfoByTeacherId("", classCourses); },
        [&] { return store->DeleteStudent(nullptr); },
        [&] { return store->ModifyStudent(student); },
        [&] { return store->GetStudentsInfo(students, nullptr); },
        [&] { return store->UpdateStudentSeat("", 1, 1); },
        [&] { return store->QueryUserById(user); },
        [&] { return store->DeleteUser(""); },
        [&] { return store->QueryUserByName(user); },
        [&] { return store->AddCurrentClass(nullptr); },
        [&] { return store->ModifyCurrentClass(""); },
        [&] { return store->ModifyLevel(level); },
    };
    ASSERT_EQ(Exec("RENAME TABLE CLASSES TO CLASSES_AWAY"), DB_SUCCESS);
    int index = 0;
    for (const auto& check : checks) {
        // EXPECT, not ASSERT, so that a failing check does not skip the remaining ones or the
        // rename back.
        EXPECT_EQ(check(), DB_MISSING_ARGUMENT) << "check #" << index;
        ++index;
    }
    ASSERT_EQ(Exec("RENAME TABLE CLASSES_AWAY TO CLASSES"), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CLASSES"), before);

    std::list<st_ClassCourseTeacher> byClass(1);
    // This call differs: a missing class is reported as no row, not as a missing argument.
    EXPECT_EQ(store->GetCourseTeacherByClsId(nullptr, byClass), DB_NO_ROW);
    EXPECT_EQ(store->GetCourseTeacherByClsId("", byClass), DB_NO_ROW);
}

// What a confirmed change rests on: each statement commits on its own, the
// commit reaches the redo log before it returns, and no table has a data file
// of its own that a crash after DDL could lose (the crash tests kill for real).
TEST(StoreCoreTest, ServerSettingsKeepWhatWasConfirmed) {
    Store();
    EXPECT_EQ(Scalar("SELECT @@autocommit"), "1");
    // At 1 InnoDB writes and flushes its log at each commit; at 0 or 2 a crash of the machine
    // could lose about the last second.
    EXPECT_EQ(Scalar("SELECT @@innodb_flush_log_at_trx_commit"), "1");
    EXPECT_EQ(Scalar("SELECT @@innodb_file_per_table"), "0");
    // The doublewrite buffer lets InnoDB repair a page that a crash left half written.
    EXPECT_EQ(Scalar("SELECT @@innodb_doublewrite"), "1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.INNODB_SYS_TABLESPACES "
                     "WHERE NAME LIKE 'REVIV/%'"),
              "0");
}

// Life cycles that need a process whose server has not started: each runs in
// a child process of its own.
class StoreStartTest : public ::testing::Test {
  protected:
    // In this style gtest starts the test program afresh for the child, so it does not inherit a
    // server already running in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Close, ShutDownMysql and the error getters must work with no server. The write and the list
// query give DB_FAILED, while RecovelLevel returns DB_SUCCESS even here.
TEST_F(StoreStartTest, BeforeInitNothingFailsHard) {
    EXPECT_IN_CHILD({
        Rollbook* store = Rollbook::GetInstance();
        store->Close();
        store->ShutDownMysql();
        CHILD_CHECK(store->GetErrCode() == 2000u);
        CHILD_CHECK(ErrInfo().find("Init") != std::string::npos);
        st_ClassInfo info{};
        std::list<st_ClassInfo> list;
        CHILD_CHECK(store->AddClass(info) == DB_FAILED);
        CHILD_CHECK(store->GetClassesInfo(list) == DB_FAILED);
        CHILD_CHECK(store->RecovelLevel() == DB_SUCCESS);
    });
}

// Builds the installation up one piece at a time: first no option file, then no data folder, then
// no database. Each Init must name the piece that is missing. The child changes into home because
// the store's paths are relative to the working folder.
TEST_F(StoreStartTest, IncompleteInstallationGives201WithAClearText) {
    EXPECT_IN_CHILD({
        static testsupport::TempDir home;  // removed at exit, after the server ends
        CHILD_CHECK(chdir(home.path().c_str()) == 0);
        Rollbook* store = Rollbook::GetInstance();
        CHILD_CHECK(store->Init() == DB_FAILED);
        CHILD_CHECK(ErrInfo().find("option file ./Locale/mysql/mysql.ini not found") == 0);

        fs::create_directories(home.path() + "Locale/mysql");
        testsupport::WriteFile(home.path() + "Locale/mysql/mysql.ini",
                               rollbook::StoreOptionTemplate());
        CHILD_CHECK(store->Init() == DB_FAILED);
        CHILD_CHECK(ErrInfo().find("data folder ./Locale/mysql/data named in") == 0);
        CHILD_CHECK(ErrInfo().find("does not exist (run rollbook-initdb)") != std::string::npos);

        // A data folder without the database: the server starts, REVIV is missing.
        fs::create_directories(home.path() + "Locale/mysql/data");
        CHILD_CHECK(store->Init() == DB_FAILED);
        CHILD_CHECK(store->GetErrCode() == 1049u);
        CHILD_CHECK(ErrInfo() == "Unknown database 'REVIV'");

        // The host goes on regardless: every call refuses, none crashes.
        st_ClassInfo info{};
        std::list<st_ClassInfo> list(1);
        st_TestResultFrequency counts{};
        counts.result_1_count = 7;
        CHILD_CHECK(store->AddClass(info) == DB_FAILED);
        CHILD_CHECK(store->GetErrCode() == 2006u);
        CHILD_CHECK(store->GetClassesInfo(list) == DB_FAILED && list.size() == 1);
        CHILD_CHECK(store->QueryClassById(info) == DB_FAILED);  // AddClass gave it a key
        CHILD_CHECK(store->QueryPersonalTestResultInfo("s", "", "2024-01-01", "2024-12-31",
                                                       counts) == DB_FAILED);
        CHILD_CHECK(counts.result_1_count == 7);
        CHILD_CHECK(store->ClearLevel() == DB_FAILED);
        CHILD_CHECK(store->RecovelLevel() == DB_SUCCESS);
    });
}

// A file named keep stands for an old store: without force it must survive, with force it must be
// gone. The extra option has to reach mysql.ini as a line of its own, and the new store must open
// with no classes.
TEST_F(StoreStartTest, CreateStoreRefusesAnExistingStoreUnlessForced) {
    EXPECT_IN_CHILD({
        static testsupport::TempDir home;  // removed at exit, after the server ends
        std::string error;
        fs::create_directories(home.path() + "Locale/mysql/data");
        testsupport::WriteFile(home.path() + "Locale/mysql/data/keep", "old");
        CHILD_CHECK(!rollbook::CreateStore(home.path(), false, error));
        CHILD_CHECK(error.find("already exists") != std::string::npos);
        CHILD_CHECK(fs::exists(home.path() + "Locale/mysql/data/keep"));
        CHILD_CHECK(rollbook::CreateStore(home.path(), true, error, "innodb_buffer_pool_size=24M"));
        CHILD_CHECK(!fs::exists(home.path() + "Locale/mysql/data/keep"));
        CHILD_CHECK(testsupport::ReadFile(home.path() + "Locale/mysql/mysql.ini")
                        .find("innodb_buffer_pool_size=24M\n") != std::string::npos);
        CHILD_CHECK(chdir(home.path().c_str()) == 0);
        CHILD_CHECK(Rollbook::GetInstance()->Init() == DB_SUCCESS);
        std::list<st_ClassInfo> classes(1);
        CHILD_CHECK(Rollbook::GetInstance()->GetClassesInfo(classes) == DB_SUCCESS);
        CHILD_CHECK(classes.empty());
    });
}

// A store made before the day counts existed counts the entries themselves.
TEST_F(StoreStartTest, StoreWithoutDayCountsCountsEntries) {
    // Drops the day tables before connecting, so that Init finds a store without them. The
    // triggers go first, since a trigger left behind that writes to a dropped table would make its
    // insert fail.
    EXPECT_IN_CHILD({
        static testsupport::TempDir home;  // removed at exit, after the server ends
        std::string error;
        CHILD_CHECK(rollbook::CreateStore(home.path(), false, error));
        CHILD_CHECK(vault::RunSetupScript(
            home.path() + "Locale/mysql/mysql.ini", home.path() + "Locale/mysql/data",
            "USE REVIV; DROP TRIGGER TEST_RESULTS_COUNT_INSERT; DROP TRIGGER "
            "TEST_RESULTS_COUNT_DELETE; DROP TRIGGER TEST_RESULTS_COUNT_UPDATE; DROP TRIGGER "
            "ATTENDANCES_COUNT_INSERT; DROP TRIGGER ATTENDANCES_COUNT_DELETE; DROP TRIGGER "
            "ATTENDANCES_COUNT_UPDATE; DROP TABLE RESULT_DAYS_BY_CLASS, ATTENDANCE_DAYS_BY_CLASS",
            error));
        CHILD_CHECK(chdir(home.path().c_str()) == 0);
        Rollbook* store = Rollbook::GetInstance();
        CHILD_CHECK(store->Init() == DB_SUCCESS);
        for (int flag : {1, 1, 0}) {
            st_TestResult r{};
            Set(r.class_id, "c");
            Set(r.test_date, "2024-01-02");
            // Flags 1, 1, 0 give two results of 1 and one of 0.
            r.result = flag;
            CHILD_CHECK(store->SaveTestResultInfo(r) == DB_SUCCESS);
            st_Attendances a{};
            Set(a.class_id, "c");
            Set(a.attending_date, "2024-01-02");
            // The reverse of the result: statuses 0, 0, 1, so the attendance counts are 1 and 2
            // where the results give 2 and 1, and mixed-up counts would show.
            a.status = 1 - flag;
            CHILD_CHECK(store->SaveAttendanceInfo(a) == DB_SUCCESS);
        }
        st_TestResultFrequency results{};
        CHILD_CHECK(store->QueryClassTestResultInfo("c", "", "2024-01-01", "2024-01-31", results) ==
                    DB_SUCCESS);
        CHILD_CHECK(results.result_1_count == 2 && results.result_0_count == 1);
        st_AttendanceFrequency attendance{};
        CHILD_CHECK(store->QueryClassAttendanceInfo("c", "", "2024-01-01", "2024-01-31",
                                                    attendance) == DB_SUCCESS);
        CHILD_CHECK(attendance.status_1_count == 1 && attendance.status_0_count == 2);
    });
}

}  // namespace
