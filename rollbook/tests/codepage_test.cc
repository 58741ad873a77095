// Texts in the process code page: the store converts them to the database's
// UTF-8 and back, and never fails a statement over a byte it cannot read.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

bool ProcessIsGbk() {
    const char* codePage = std::getenv("TABULO_CODEPAGE");
    return codePage != nullptr && std::string(codePage) == "CP936";
}

// The checks run in a child of this program started with TABULO_CODEPAGE=CP936
// (the code page is read once per process).
TEST(CodePageTest, GbkTextsRoundTripAndReachTheDatabaseAsUtf8) {
    if (!ProcessIsGbk()) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TABULO_CODEPAGE", "CP936", 1);
            char filter[] = "--gtest_filter=CodePageTest.GbkTextsRoundTrip*";
            char self[] = "/proc/self/exe";
            char* argv[] = {self, filter, nullptr};
            execv(self, argv);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the CP936 run failed";
        return;
    }
    Rollbook* store = Store();
    const std::string zhangSan = "\xd5\xc5\xc8\xfd";  // 张三 in GBK
    const std::string zhangSanUtf8 = "\xe5\xbc\xa0\xe4\xb8\x89";
    const std::string remark = "\xb1\xb8\xd7\xa2";    // 备注
    const std::string classOne = "\xd2\xbb\xb0\xe0";  // 一班
    std::string longName;                             // 25 characters, 50 bytes
    for (int i = 0; i < 25; ++i) {
        longName += "\xd5\xc5";
    }

    st_StudentInfo student{};
    Set(student.student_name, zhangSan);
    Set(student.class_id, classOne);
    student.remark = remark;
    ASSERT_EQ(store->AddStudent(student), DB_SUCCESS) << ErrInfo();
    EXPECT_EQ(
        Scalar("SELECT student_name FROM STUDENTS WHERE student_id = " + Quote(student.student_id)),
        zhangSanUtf8);
    st_StudentInfo wide{};
    Set(wide.student_name, longName);
    Set(wide.class_id, classOne);
    ASSERT_EQ(store->AddStudent(wide), DB_SUCCESS) << ErrInfo();

    std::list<st_StudentInfo> students;
    ASSERT_EQ(store->GetStudentsInfo(students, classOne.c_str()), DB_SUCCESS);  // a GBK key
    ASSERT_EQ(students.size(), 2u);
    for (const st_StudentInfo& s : students) {
        EXPECT_EQ(std::string(s.class_id), classOne);
        if (std::string(s.student_id) == student.student_id) {
            EXPECT_EQ(std::string(s.student_name), zhangSan);
            EXPECT_EQ(s.remark, remark);
        } else {
            EXPECT_EQ(std::string(s.student_name), longName);  // 50 bytes fit a 51-wide field
        }
    }

    st_TeacherInfo teacher{};
    Set(teacher.teacher_name, zhangSan);
    ASSERT_EQ(store->AddTeacher(teacher), DB_SUCCESS);
    st_TeacherInfo byName{};
    Set(byName.teacher_name, zhangSan);
    ASSERT_EQ(store->QueryTeacherByName(byName), DB_SUCCESS);
    EXPECT_STREQ(byName.teacher_id, teacher.teacher_id);

    ASSERT_EQ(store->AddCurrentClass(classOne.c_str()), DB_SUCCESS);
    char current[21] = {};
    ASSERT_EQ(store->GetCurrentClass(current), DB_SUCCESS);
    EXPECT_EQ(std::string(current), classOne);

    // 0xFF starts no GBK character: U+FFFD in the database, '?' back in GBK.
    st_CourseInfo course{};
    Set(course.course_name,
        "\xff"
        "A");
    ASSERT_EQ(store->AddCourse(course), DB_SUCCESS) << ErrInfo();
    EXPECT_EQ(
        Scalar("SELECT course_name FROM COURSES WHERE course_id = " + Quote(course.course_id)),
        "\xef\xbf\xbd"
        "A");
    ASSERT_EQ(store->QueryCourseById(course), DB_SUCCESS);
    EXPECT_STREQ(course.course_name, "?A");
}

TEST(CodePageTest, InvalidUtf8BecomesTheReplacementCharacter) {
    if (ProcessIsGbk()) {
        GTEST_SKIP() << "a UTF-8 process only";
    }
    Rollbook* store = Store();
    st_CourseInfo course{};
    Set(course.course_name,
        "ab\xff"
        "cd\xe5\xbc");  // a stray byte, a cut character
    ASSERT_EQ(store->AddCourse(course), DB_SUCCESS) << ErrInfo();
    ASSERT_EQ(store->QueryCourseById(course), DB_SUCCESS);
    EXPECT_EQ(std::string(course.course_name),
              "ab\xef\xbf\xbd"
              "cd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
