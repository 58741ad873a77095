// The roster tables through the store: classes, courses, teachers, the
// teachers of class courses, students and their seats, users, the current
// class and the grading levels.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

// Gives a fixed char field as a string, for comparisons by value and for use as a set key. The
// array size is taken from the argument, so a plain pointer does not compile, and strnlen keeps
// the read inside the field.
template <std::size_t N>
std::string S(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// One class is added, read by key, changed, found in the list and deleted. AddClass puts the new
// key into `info`, and all later steps depend on it.
TEST(RosterTest, ClassesAddQueryModifyListDelete) {
    Rollbook* store = Store();
    st_ClassInfo info{};  // an empty class_name is a value like any other
    info.grade_id = 7;
    Set(info.enrollment_date, "2024-09-01");
    ASSERT_EQ(store->AddClass(info), DB_SUCCESS);
    ASSERT_NE(S(info.class_id), "");

    // Only the key is filled in, so the grade and the date checked below must come from the store.
    st_ClassInfo read{};
    std::memcpy(read.class_id, info.class_id, sizeof read.class_id);
    ASSERT_EQ(store->QueryClassById(read), DB_SUCCESS);
    EXPECT_STREQ(read.class_name, "");
    EXPECT_EQ(read.grade_id, 7);
    EXPECT_STREQ(read.enrollment_date, "2024-09-01");

    Set(info.class_name, "Class 3, grade 7");
    // A negative grade is stored as given; the store applies no range check to it.
    info.grade_id = -1;
    ASSERT_EQ(store->ModifyClass(info), DB_SUCCESS);
    std::list<st_ClassInfo> classes;
    ASSERT_EQ(store->GetClassesInfo(classes), DB_SUCCESS);
    // The list may hold classes from elsewhere, so the test looks for its own key and expects
    // nothing about size or order.
    auto found = std::find_if(classes.begin(), classes.end(), [&](const st_ClassInfo& c) {
        return S(c.class_id) == S(info.class_id);
    });
    ASSERT_NE(found, classes.end());
    EXPECT_STREQ(found->class_name, "Class 3, grade 7");
    EXPECT_EQ(found->grade_id, -1);

    EXPECT_EQ(store->DeleteClass(info.class_id), DB_SUCCESS);
    EXPECT_EQ(store->DeleteClass(info.class_id), DB_NOTHING_AFFECTED);
    // `read` still holds the deleted key, so the answer is a missing row and not a missing
    // argument.
    EXPECT_EQ(store->QueryClassById(read), DB_NO_ROW);
}

// Courses and users follow the same pattern: add, change, read back, then modify a record whose
// key is empty, which must succeed here and not be refused.
TEST(RosterTest, CoursesAndUsersUpdateEvenAnEmptyKey) {
    Rollbook* store = Store();
    st_CourseInfo course{};
    Set(course.course_name, "Mathematics");
    ASSERT_EQ(store->AddCourse(course), DB_SUCCESS);
    Set(course.course_name, "Maths");
    ASSERT_EQ(store->ModifyCourse(course), DB_SUCCESS);
    st_CourseInfo read{};
    std::memcpy(read.course_id, course.course_id, sizeof read.course_id);
    ASSERT_EQ(store->QueryCourseById(read), DB_SUCCESS);
    EXPECT_STREQ(read.course_name, "Maths");
    st_CourseInfo noKey{};
    // DB_SUCCESS for an empty key means that the result cannot warn a caller who forgot to fill in
    // course_id.
    EXPECT_EQ(store->ModifyCourse(noKey), DB_SUCCESS);
    std::list<st_CourseInfo> courses;
    ASSERT_EQ(store->GetCoursesInfo(courses), DB_SUCCESS);
    // Only a lower bound is checked, as other courses may be in the table.
    EXPECT_GE(courses.size(), 1u);
    EXPECT_EQ(store->DeleteCourse(course.course_id), DB_SUCCESS);

    st_UserInfo user{};
    Set(user.user_name, "teacher.li");
    Set(user.passwd, "3F2A9C");  // the host's digest, kept as given
    ASSERT_EQ(store->AddUser(user), DB_SUCCESS);
    // The name alone has to find the user; the id and the digest are filled in by the query.
    st_UserInfo byName{};
    Set(byName.user_name, "teacher.li");
    ASSERT_EQ(store->QueryUserByName(byName), DB_SUCCESS);
    EXPECT_STREQ(byName.user_id, user.user_id);
    EXPECT_STREQ(byName.passwd, "3F2A9C");
    Set(user.passwd, "77AA");
    ASSERT_EQ(store->ModifyUser(user), DB_SUCCESS);
    // Reading by id after the change must show the new digest, which proves that ModifyUser used
    // the key AddUser had left in the record.
    st_UserInfo byId{};
    std::memcpy(byId.user_id, user.user_id, sizeof byId.user_id);
    ASSERT_EQ(store->QueryUserById(byId), DB_SUCCESS);
    EXPECT_STREQ(byId.passwd, "77AA");
    st_UserInfo noUserKey{};
    EXPECT_EQ(store->ModifyUser(noUserKey), DB_SUCCESS);
    std::list<st_UserInfo> users;
    ASSERT_EQ(store->GetUsersInfo(users), DB_SUCCESS);
    EXPECT_TRUE(std::any_of(users.begin(), users.end(),
                            [&](const st_UserInfo& u) { return S(u.user_id) == S(user.user_id); }));
    EXPECT_EQ(store->DeleteUser(user.user_id), DB_SUCCESS);
    EXPECT_EQ(store->QueryUserById(byId), DB_NO_ROW);
}

// Two teachers share a name and differ only in key and details, so both inserts must succeed:
// teacher names are not unique.
TEST(RosterTest, TeachersByIdByNameAndNamesakes) {
    Rollbook* store = Store();
    st_TeacherInfo first{}, second{};
    Set(first.teacher_name, "Wang Fang");
    first.photo_url = "photos/wang1.jpg";
    Set(second.teacher_name, "Wang Fang");
    second.remark = "the other one";
    ASSERT_EQ(store->AddTeacher(first), DB_SUCCESS);
    ASSERT_EQ(store->AddTeacher(second), DB_SUCCESS);

    st_TeacherInfo byName{};
    Set(byName.teacher_name, "Wang Fang");
    ASSERT_EQ(store->QueryTeacherByName(byName), DB_SUCCESS);
    std::set<std::string> ids = {S(first.teacher_id), S(second.teacher_id)};
    // Either namesake is a correct answer to a query by name. Code that needs one particular
    // teacher has to ask by id.
    EXPECT_EQ(ids.count(S(byName.teacher_id)), 1u);
    st_TeacherInfo lower{};
    Set(lower.teacher_name, "wang fang");  // names compare exactly
    EXPECT_EQ(store->QueryTeacherByName(lower), DB_NO_ROW);

    second.sex = 2;
    second.photo_url = "photos/wang2.jpg";
    // Clearing the remark checks that an update can empty a column that held text before.
    second.remark.clear();
    ASSERT_EQ(store->ModifyTeacher(second), DB_SUCCESS);
    st_TeacherInfo read{};
    std::memcpy(read.teacher_id, second.teacher_id, sizeof read.teacher_id);
    // The leftover text must be replaced by the stored empty remark; a query that skipped empty
    // columns would leave "stale" in place.
    read.remark = "stale";
    ASSERT_EQ(store->QueryTeacherById(read), DB_SUCCESS);
    EXPECT_EQ(read.sex, 2);
    EXPECT_EQ(read.photo_url, "photos/wang2.jpg");
    EXPECT_EQ(read.remark, "");

    std::list<st_TeacherInfo> teachers;
    ASSERT_EQ(store->GetTeachersInfo(teachers), DB_SUCCESS);
    EXPECT_GE(teachers.size(), 2u);
    // Only the first namesake is deleted, and it is addressed by id because the name would not
    // tell the two apart.
    EXPECT_EQ(store->DeleteTeacher(first.teacher_id), DB_SUCCESS);
    EXPECT_EQ(store->DeleteTeacher(first.teacher_id), DB_NOTHING_AFFECTED);
}

// Class and course together form the key, and the teacher is the value: c1 may have several
// courses, and t1 may teach several, but each pair has one row.
TEST(RosterTest, ClassCourseTeachersKeyedByClassAndCourse) {
    Rollbook* store = Store();
    // The keys are fixed and the list sizes below are exact, so a leftover row would cause a
    // duplicate or a wrong count.
    Exec("DELETE FROM CLASS_COURSE_TEACHERS");
    st_ClassCourseTeacher maths{}, physics{};
    Set(maths.class_id, "c1");
    Set(maths.course_id, "maths");
    Set(maths.teacher_id, "t1");
    Set(physics.class_id, "c1");
    Set(physics.course_id, "physics");
    Set(physics.teacher_id, "t1");
    ASSERT_EQ(store->AddClassCourseTeacher(maths), DB_SUCCESS);
    ASSERT_EQ(store->AddClassCourseTeacher(physics), DB_SUCCESS);
    EXPECT_EQ(store->AddClassCourseTeacher(maths), DB_FAILED);  // one teacher per class course
    // DB_FAILED alone does not say why the insert failed; the server's error number shows that it
    // was the duplicate key.
    EXPECT_EQ(store->GetErrCode(), 1062u);                      // ER_DUP_ENTRY

    // Class and course stay as they are, so this changes the teacher of the existing row and adds
    // none.
    Set(maths.teacher_id, "t2");
    ASSERT_EQ(store->ModifyClassCourseTeacher(maths), DB_SUCCESS);
    st_ClassCourseTeacher read{};
    Set(read.class_id, "c1");
    Set(read.course_id, "maths");
    ASSERT_EQ(store->GetTeacherByClassCourseId(read), DB_SUCCESS);
    EXPECT_STREQ(read.teacher_id, "t2");

    std::list<st_ClassCourse> ofT1;
    ASSERT_EQ(store->GetClassCourseInfoByTeacherId("t1", ofT1), DB_SUCCESS);
    // Maths has just passed to t2, so of the two rows added for t1 only physics is left.
    ASSERT_EQ(ofT1.size(), 1u);
    EXPECT_STREQ(ofT1.front().course_id, "physics");
    std::list<st_ClassCourseTeacher> ofC1, all;
    ASSERT_EQ(store->GetCourseTeacherByClsId("c1", ofC1), DB_SUCCESS);
    EXPECT_EQ(ofC1.size(), 2u);
    ASSERT_EQ(store->GetClassCourseTeacherInfo(all), DB_SUCCESS);
    // The table was emptied at the start and the refused duplicate added nothing, so the two pairs
    // are all there is.
    EXPECT_EQ(all.size(), 2u);

    EXPECT_EQ(store->DeleteClassCourseTeacher("c1", "maths"), DB_SUCCESS);
    EXPECT_EQ(store->DeleteClassCourseTeacher("c1", "maths"), DB_NOTHING_AFFECTED);
    EXPECT_EQ(store->GetTeacherByClassCourseId(read), DB_NO_ROW);
}

// Adds four students whose fields all derive from their number, so that each record read back can
// be checked by itself, in whatever order the list comes.
TEST(RosterTest, StudentsOfAClassWithTheirSeats) {
    Rollbook* store = Store();
    // Clears only this test's own class; that is enough for the exact count of four below and
    // leaves other students alone.
    Exec("DELETE FROM STUDENTS WHERE class_id = 'seats'");
    std::set<std::string> ids;
    // For i = 3 this gives number 20243, group g1, device K103 and the seat in row 1, column 1.
    for (int i = 0; i < 4; ++i) {
        st_StudentInfo s{};
        Set(s.student_number, "2024" + std::to_string(i));
        Set(s.student_name, "Student " + std::to_string(i));
        s.sex = i % 2;
        Set(s.class_id, "seats");
        Set(s.group_id, "g" + std::to_string(i / 2));
        Set(s.contactor, "Parent " + std::to_string(i));
        Set(s.contactor_mobile, "1380000000" + std::to_string(i));
        Set(s.device_id, "K" + std::to_string(100 + i));
        Set(s.id_number, "110101200001010" + std::to_string(i));
        s.remark = "remark " + std::to_string(i);
        s.host_value = 12345;  // the host's own: never stored
        s.photo_url = "p" + std::to_string(i) + ".jpg";
        s.row_num = i / 2;
        s.col_num = i % 2;
        ASSERT_EQ(store->AddStudent(s), DB_SUCCESS) << ErrInfo();
        ids.insert(S(s.student_id));
    }
    // Four different keys: AddStudent must not give the same id twice.
    EXPECT_EQ(ids.size(), 4u);

    std::list<st_StudentInfo> students;
    ASSERT_EQ(store->GetStudentsInfo(students, "seats"), DB_SUCCESS);
    ASSERT_EQ(students.size(), 4u);
    for (const st_StudentInfo& s : students) {
        EXPECT_EQ(ids.count(S(s.student_id)), 1u);
        // 12345 was set before the insert, so 0 shows that the field is neither stored nor left
        // unset on reading.
        EXPECT_EQ(s.host_value, 0);
        // Dropping the four characters of "2024" leaves the student's own digit, from which the
        // other expected values are built: "20243" gives "3".
        std::string n = std::string(s.student_number).substr(4);
        EXPECT_EQ(S(s.student_name), "Student " + n);
        EXPECT_EQ(S(s.device_id), "K10" + n);
        EXPECT_EQ(S(s.contactor_mobile), "1380000000" + n);
        EXPECT_EQ(s.remark, "remark " + n);
        EXPECT_EQ(s.photo_url, "p" + n + ".jpg");
        // Turns the seat back into the number: row 1 and column 1 give 1 * 2 + 1 = 3. Swapped row
        // and column would fail for students 1 and 2.
        EXPECT_EQ(s.row_num * 2 + s.col_num, std::stoi(n));
    }

    // A copy, so it keeps the original seat while UpdateStudentSeat changes only the stored row.
    // ModifyStudent below depends on that.
    st_StudentInfo moved = students.front();
    ASSERT_EQ(store->UpdateStudentSeat(moved.student_id, -3, -4), DB_SUCCESS);
    Set(moved.student_name, "Renamed");
    moved.remark = "";
    // Setting the seat that is already stored must still succeed, although no value changes. The
    // new name is so far only in the local record, as this call takes just the key and the seat.
    ASSERT_EQ(store->UpdateStudentSeat(moved.student_id, -3, -4), DB_SUCCESS);
    std::list<st_StudentInfo> all;
    // Without a class the call lists the students of all classes, so the moved one is searched for
    // by key.
    ASSERT_EQ(store->GetStudentsInfo(all), DB_SUCCESS);
    auto it = std::find_if(all.begin(), all.end(), [&](const st_StudentInfo& s) {
        return S(s.student_id) == S(moved.student_id);
    });
    ASSERT_NE(it, all.end());
    // Negative positions are kept as given, so code that uses a seat as an index must check it
    // first.
    EXPECT_EQ(it->row_num, -3);
    EXPECT_EQ(it->col_num, -4);

    moved.row_num = 5;
    ASSERT_EQ(store->ModifyStudent(moved), DB_SUCCESS);
    // `students` still holds the records read earlier. If the call kept them at the front, the
    // search would find the old name and fail.
    ASSERT_EQ(store->GetStudentsInfo(students, "seats"), DB_SUCCESS);
    it = std::find_if(students.begin(), students.end(), [&](const st_StudentInfo& s) {
        return S(s.student_id) == S(moved.student_id);
    });
    ASSERT_NE(it, students.end());
    EXPECT_STREQ(it->student_name, "Renamed");
    EXPECT_EQ(it->remark, "");
    EXPECT_EQ(it->row_num, 5);
    EXPECT_EQ(it->col_num, moved.col_num);  // every column comes from the record, seat too

    EXPECT_EQ(store->DeleteStudent(moved.student_id), DB_SUCCESS);
    EXPECT_EQ(store->DeleteStudent(moved.student_id), DB_NOTHING_AFFECTED);
}

// Follows the single current-class row from missing to added to changed. There is no key to pass:
// the table holds at most one row.
TEST(RosterTest, CurrentClassIsOneRow) {
    Rollbook* store = Store();
    Exec("DELETE FROM CURRENT_CLASS_SET");
    char current[21] = "unchanged";
    EXPECT_EQ(store->GetCurrentClass(current), DB_NO_ROW);
    // With no row the caller's buffer stays untouched, so its content means something only after
    // DB_SUCCESS.
    EXPECT_STREQ(current, "unchanged");
    EXPECT_EQ(store->ModifyCurrentClass("c9"), DB_SUCCESS);  // nothing to change
    // Still no row: ModifyCurrentClass reports success on an empty table but does not insert, so
    // the first class has to be set with AddCurrentClass.
    EXPECT_EQ(store->GetCurrentClass(current), DB_NO_ROW);

    ASSERT_EQ(store->AddCurrentClass("c1"), DB_SUCCESS);
    EXPECT_EQ(store->AddCurrentClass("c2"), DB_FAILED);  // one current class at a time
    ASSERT_EQ(store->GetCurrentClass(current), DB_SUCCESS);
    // The refused insert of c2 must leave c1 in place.
    EXPECT_STREQ(current, "c1");
    ASSERT_EQ(store->ModifyCurrentClass("c2"), DB_SUCCESS);
    ASSERT_EQ(store->GetCurrentClass(current), DB_SUCCESS);
    EXPECT_STREQ(current, "c2");
    // A null buffer is accepted when the row exists, and the call then reports only that there is
    // a current class.
    EXPECT_EQ(store->GetCurrentClass(nullptr), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM CURRENT_CLASS_SET"), "1");
}

// Starts with a level of its own, restores the defaults twice and ends with an empty table.
// Restoring replaces the whole set, so custom levels are lost.
TEST(RosterTest, LevelsRecoverToTheFiveDefaults) {
    Rollbook* store = Store();
    st_Level custom{};
    Set(custom.level_name, "custom");
    ASSERT_EQ(store->AddLevel(custom), DB_SUCCESS);
    custom.upper_bound = 42;
    ASSERT_EQ(store->ModifyLevel(custom), DB_SUCCESS);

    std::set<std::string> firstIds;
    // The first round has to remove the custom level, the second the defaults of the first.
    // Exactly five rows each time show that nothing piles up.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(store->RecovelLevel(), DB_SUCCESS);
        std::list<st_Level> levels;
        ASSERT_EQ(store->GetLevelsInfo(levels), DB_SUCCESS);
        ASSERT_EQ(levels.size(), 5u);
        std::set<std::string> seen;
        for (const st_Level& level : levels) {
            std::string name = S(level.level_name);
            // The bounds are indexed by the letter of the level: 'C' - 'A' = 2 gives 70 to 79. The
            // ranges meet without a gap or an overlap from 0 to 100.
            int expectLower[] = {90, 80, 70, 60, 0};
            int expectUpper[] = {100, 89, 79, 69, 59};
            ASSERT_EQ(name.size(), 1u);
            int index = name[0] - 'A';
            // This check must come before the arrays are read, as an unexpected name would index
            // outside them.
            ASSERT_TRUE(index >= 0 && index < 5) << name;
            EXPECT_EQ(level.lower_bound, expectLower[index]);
            EXPECT_EQ(level.upper_bound, expectUpper[index]);
            // Collecting the names shows that the five rows are five different letters and not one
            // default repeated.
            seen.insert(name);
            std::string id = S(level.level_id);
            EXPECT_FALSE(id.empty());
            EXPECT_EQ(firstIds.count(id), 0u);  // fresh keys every time
            // Keys are remembered only in the first round, each after its own check. So that round
            // also catches a key used twice, and the second catches any key kept from the first.
            if (round == 0) {
                firstIds.insert(id);
            }
        }
        EXPECT_EQ(seen.size(), 5u);
    }

    // An empty and a null key both count as matching no level here, and are not reported as a
    // missing argument.
    EXPECT_EQ(store->DeleteLevel(""), DB_NOTHING_AFFECTED);
    EXPECT_EQ(store->DeleteLevel(nullptr), DB_NOTHING_AFFECTED);
    ASSERT_EQ(store->ClearLevel(), DB_SUCCESS);
    // The list starts with one blank element, so finding it empty shows that GetLevelsInfo clears
    // its output even when there are no rows.
    std::list<st_Level> levels(1);
    ASSERT_EQ(store->GetLevelsInfo(levels), DB_SUCCESS);
    EXPECT_TRUE(levels.empty());
}

}  // namespace
