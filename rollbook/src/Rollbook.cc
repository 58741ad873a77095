/*
 * Forwards the store operations to table objects, each built for a single call and gone when it
 * returns. STORE_OP wraps such a call in Guarded, so the caller gets the table method's own code,
 * or DB_FAILED when an exception was thrown. What the calls share is the engine behind Engine():
 * Init creates and connects it, and so has to succeed before the other operations can reach the
 * database. Close and ShutDownMysql act on the engine but keep the pointer, so a later Init goes
 * through the same object again.
 */
#include "rollbook/Rollbook.h"

#include <cstring>
#include <exception>

#include "Tables.h"

using rollbook::detail::Engine;

Rollbook* Rollbook::m_pInstance = nullptr;

namespace {

// Runs one store operation; an exception (memory exhausted while a list
// grows, say) never leaves the library: it becomes 201.
template <typename Op>
int Guarded(Op op) {
    try {
        return op();
    } catch (...) {
        return DB_FAILED;
    }
}

// Not const, because GetErrInfo hands it out through a char*. The array is shared by all callers,
// who must neither write to it nor free it.
char kNoEngineText[] = "the store has not been initialised (call Init)";

}  // namespace

// Made at the first call and then kept, so the pointer stays good for the rest of the process and
// callers do not delete it.
Rollbook* Rollbook::GetInstance() {
    if (m_pInstance == nullptr) {
        m_pInstance = new Rollbook;
    }
    return m_pInstance;
}

Rollbook::Rollbook() = default;
Rollbook::~Rollbook() = default;

int Rollbook::Init() {
    EmbeddedDB*& engine = Engine();
    if (engine == nullptr) {
        // Stored in the shared slot before it is connected: when connecting fails, the next Init
        // tries again with this object instead of making a second one.
        engine = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        if (engine == nullptr) {
            return DB_FAILED;
        }
    }
    if (!engine->Init() || !engine->Connect()) {
        return DB_FAILED;
    }
    // These steps run SQL and therefore follow Connect. Their outcome is dropped on purpose, as
    // the store can be used without them. An exception in one skips those after it; if
    // LookUpDayCounts is not reached, DayCountsKept goes on giving its earlier answer, which is
    // false at first.
    Guarded([] {
        rollbook::detail::TuneSession();
        rollbook::detail::ClusterDatedEntries();
        rollbook::detail::LookUpDayCounts();
        return DB_SUCCESS;
    });
    return DB_SUCCESS;
}

void Rollbook::Close() {
    // Does nothing before the first Init. The pointer is kept, so GetErrCode and GetErrInfo go on
    // asking the engine after a close.
    if (Engine() != nullptr) {
        Engine()->CloseServer();
    }
}

void Rollbook::ShutDownMysql() {
    if (Engine() != nullptr) {
        Engine()->ShutdownServer();
    }
}

unsigned int Rollbook::GetErrCode() {
    // 2000 belongs with kNoEngineText in GetErrInfo: both answer for the time before an engine
    // exists.
    return Engine() == nullptr ? 2000 : Engine()->GetErrorCode();
}

void Rollbook::GetErrInfo(char*& text) {
    if (Engine() == nullptr) {
        text = kNoEngineText;
        return;
    }
    Engine()->GetErrorText(text);
}

// A macro, because `call` is a method name with its arguments, pasted behind a fresh table object.
// The lambda captures by reference and runs before Guarded returns, so the caller's arguments are
// still alive. The table object lasts until the return value has been worked out, and no state
// passes through it from one operation to the next.
#define STORE_OP(Table, call) Guarded([&] { return rollbook::detail::Table().call; })

// Classes.
int Rollbook::AddClass(st_ClassInfo& info) {
    return STORE_OP(TBClasses, Add(info));
}
int Rollbook::QueryClassById(st_ClassInfo& info) {
    // The id to look for travels inside `info`, since no other argument carries it; the caller
    // fills it in before the call.
    return STORE_OP(TBClasses, QueryById(info));
}
int Rollbook::DeleteClass(const char* classId) {
    return STORE_OP(TBClasses, Delete(classId));
}
int Rollbook::ModifyClass(st_ClassInfo& info) {
    return STORE_OP(TBClasses, Modify(info));
}
int Rollbook::GetClassesInfo(std::list<st_ClassInfo>& classes) {
    return STORE_OP(TBClasses, GetAll(classes));
}

// Courses.
int Rollbook::AddCourse(st_CourseInfo& info) {
    return STORE_OP(TBCourses, Add(info));
}
int Rollbook::QueryCourseById(st_CourseInfo& info) {
    return STORE_OP(TBCourses, QueryById(info));
}
int Rollbook::DeleteCourse(const char* courseId) {
    return STORE_OP(TBCourses, Delete(courseId));
}
int Rollbook::ModifyCourse(st_CourseInfo& info) {
    return STORE_OP(TBCourses, Modify(info));
}
int Rollbook::GetCoursesInfo(std::list<st_CourseInfo>& courses) {
    return STORE_OP(TBCourses, GetAll(courses));
}

// Teachers.
int Rollbook::AddTeacher(st_TeacherInfo& info) {
    return STORE_OP(TBTeachers, Add(info));
}
int Rollbook::DeleteTeacher(const char* teacherId) {
    return STORE_OP(TBTeachers, Delete(teacherId));
}
int Rollbook::ModifyTeacher(st_TeacherInfo& info) {
    return STORE_OP(TBTeachers, Modify(info));
}
int Rollbook::QueryTeacherById(st_TeacherInfo& info) {
    return STORE_OP(TBTeachers, QueryById(info));
}
int Rollbook::QueryTeacherByName(st_TeacherInfo& info) {
    // Here the name in `info` is the search key, where QueryTeacherById goes by the id; the record
    // type is the same for both.
    return STORE_OP(TBTeachers, QueryByName(info));
}
int Rollbook::GetTeachersInfo(std::list<st_TeacherInfo>& teachers) {
    return STORE_OP(TBTeachers, GetAll(teachers));
}

// Teachers of class courses.
int Rollbook::AddClassCourseTeacher(st_ClassCourseTeacher& info) {
    return STORE_OP(TBClassCourseTeacher, Add(info));
}
int Rollbook::ModifyClassCourseTeacher(st_ClassCourseTeacher& info) {
    return STORE_OP(TBClassCourseTeacher, Modify(info));
}
int Rollbook::GetTeacherByClassCourseId(st_ClassCourseTeacher& info) {
    return STORE_OP(TBClassCourseTeacher, GetTeacher(info));
}
// An assignment is addressed by class and course together, so both ids are needed to delete one.
int Rollbook::DeleteClassCourseTeacher(const char* classId, const char* courseId) {
    return STORE_OP(TBClassCourseTeacher, Delete(classId, courseId));
}
int Rollbook::GetClassCourseTeacherInfo(std::list<st_ClassCourseTeacher>& list) {
    return STORE_OP(TBClassCourseTeacher, GetAll(list));
}
// The list holds st_ClassCourse records, unlike the two other list reads of this group, which give
// st_ClassCourseTeacher.
int Rollbook::GetClassCourseInfoByTeacherId(const char* teacherId,
                                            std::list<st_ClassCourse>& list) {
    return STORE_OP(TBClassCourseTeacher, GetByTeacher(teacherId, list));
}
int Rollbook::GetCourseTeacherByClsId(const char* classId, std::list<st_ClassCourseTeacher>& list) {
    return STORE_OP(TBClassCourseTeacher, GetByClass(classId, list));
}

// Students.
int Rollbook::AddStudent(st_StudentInfo& info) {
    return STORE_OP(TBStudents, Add(info));
}
int Rollbook::DeleteStudent(const char* studentId) {
    return STORE_OP(TBStudents, Delete(studentId));
}
int Rollbook::ModifyStudent(st_StudentInfo& info) {
    return STORE_OP(TBStudents, Modify(info));
}
int Rollbook::GetStudentsInfo(std::list<st_StudentInfo>& students) {
    return STORE_OP(TBStudents, GetAll(students));
}
// The list comes first and the class second, the reverse of GetCourseTeacherByClsId. Leaving out
// the class picks the overload that reads all students.
int Rollbook::GetStudentsInfo(std::list<st_StudentInfo>& students, const char* classId) {
    return STORE_OP(TBStudents, GetByClass(students, classId));
}
// Row and column are both int, so swapped arguments would compile without a word; the order is
// row, then column, here and in UpdateSeat.
int Rollbook::UpdateStudentSeat(const char* studentId, int row, int column) {
    return STORE_OP(TBStudents, UpdateSeat(studentId, row, column));
}

// Users.
int Rollbook::AddUser(st_UserInfo& info) {
    return STORE_OP(TBUsers, Add(info));
}
int Rollbook::QueryUserById(st_UserInfo& info) {
    return STORE_OP(TBUsers, QueryById(info));
}
int Rollbook::DeleteUser(const char* userId) {
    return STORE_OP(TBUsers, Delete(userId));
}
int Rollbook::ModifyUser(st_UserInfo& info) {
    return STORE_OP(TBUsers, Modify(info));
}
int Rollbook::GetUsersInfo(std::list<st_UserInfo>& users) {
    return STORE_OP(TBUsers, GetAll(users));
}
int Rollbook::QueryUserByName(st_UserInfo& info) {
    return STORE_OP(TBUsers, QueryByName(info));
}

// Current class.
int Rollbook::GetCurrentClass(char* classId) {
    return STORE_OP(TBCurrentClassSet, Get(classId));
}
int Rollbook::AddCurrentClass(const char* classId) {
    return STORE_OP(TBCurrentClassSet, Add(classId));
}
int Rollbook::ModifyCurrentClass(const char* classId) {
    return STORE_OP(TBCurrentClassSet, Modify(classId));
}

// Levels.
int Rollbook::AddLevel(st_Level& info) {
    return STORE_OP(TBLevels, Add(info));
}
int Rollbook::DeleteLevel(const char* levelId) {
    return STORE_OP(TBLevels, Delete(levelId));
}
int Rollbook::ClearLevel() {
    return STORE_OP(TBLevels, Clear());
}
int Rollbook::ModifyLevel(st_Level& info) {
    return STORE_OP(TBLevels, Modify(info));
}
int Rollbook::GetLevelsInfo(std::list<st_Level>& levels) {
    return STORE_OP(TBLevels, GetAll(levels));
}

// Replaces the levels with five defaults. Read as whole numbers with both ends included, the
// bounds leave no gap and no overlap from 0 to 100: 89 is still B (80 to 89), 90 is A (90 to 100).
// The result is DB_SUCCESS whatever the single steps gave, so a caller who needs certainty reads
// the levels back.
int Rollbook::RecovelLevel() {
    struct Default {
        const char* name;
        int lower;
        int upper;
    };
    static constexpr Default kDefaults[] = {
        {"A", 90, 100}, {"B", 80, 89}, {"C", 70, 79}, {"D", 60, 69}, {"E", 0, 59},
    };
    // A failed clearing does not stop the refill; the rollback ends what it may have left open
    // before the inserts start. The engine is tested because this may be called before Init.
    if (ClearLevel() != DB_SUCCESS && Engine() != nullptr) {
        Engine()->Rollback();
    }
    for (const Default& level : kDefaults) {
        // A fresh zeroed record for each level: a field not set below goes in as zero or empty,
        // not with the value of the level before.
        st_Level info{};
        std::strcpy(info.level_name, level.name);
        info.lower_bound = level.lower;
        info.upper_bound = level.upper;
        AddLevel(info);  // a failure is in the engine's log; the others still go in
    }
    return DB_SUCCESS;
}

// Tests.
int Rollbook::AddTest(st_Test& test) {
    return STORE_OP(TBTests, Add(test));
}
int Rollbook::UpdateTest(st_Test& test) {
    return STORE_OP(TBTests, Update(test));
}
int Rollbook::GetTest(const char*) {
    return 0;
}
bool Rollbook::JudgeTest(const char* testId) {
    // Guarded deals in int codes, so the answer travels as 1 or 0. An exception gives DB_FAILED,
    // which is 201 and not 1, and so reads as false: false means either "no" or "could not be
    // found out".
    return Guarded([&] { return rollbook::detail::TBTests().Judge(testId) ? 1 : 0; }) == 1;
}

// Exercises.
int Rollbook::SaveExercises(st_Exercises& exercise) {
    return STORE_OP(TBExercises, Save(exercise));
}
int Rollbook::ModifyExercises(st_Exercises& exercise) {
    return STORE_OP(TBExercises, Modify(exercise));
}
int Rollbook::RemoveExercises(char* exerciseId) {
    return STORE_OP(TBExercises, Remove(exerciseId));
}
bool Rollbook::CheckExercise(char* testId) {
    // Mapped like JudgeTest, so a failure reads as false here too. What is passed on is a test's
    // id, not an exercise's as in RemoveExercises.
    return Guarded([&] { return rollbook::detail::TBExercises().Check(testId) ? 1 : 0; }) == 1;
}

// Paper tests.
int Rollbook::AddPaperTest(st_PaperTestAnswerScore& paper) {
    return STORE_OP(TBPaperTest, Add(paper));
}
int Rollbook::QueryPaperTestById(st_PaperTestAnswerScore& paper) {
    return STORE_OP(TBPaperTest, QueryById(paper));
}
int Rollbook::QueryPaperTestByName(st_PaperTestAnswerScore& paper) {
    return STORE_OP(TBPaperTest, QueryByName(paper));
}
int Rollbook::DeletePaperTest(const char* id) {
    return STORE_OP(TBPaperTest, Delete(id));
}
int Rollbook::ModifyPaperTest(st_PaperTestAnswerScore& paper) {
    return STORE_OP(TBPaperTest, Modify(paper));
}
int Rollbook::GetPaperTestInfo(std::list<st_PaperTestAnswerScore>& papers) {
    return STORE_OP(TBPaperTest, GetAll(papers));
}

// Test results.
using rollbook::detail::Range;

int Rollbook::SaveTestResultInfo(st_TestResult& result) {
    return STORE_OP(TBTestResults, Save(result));
}
int Rollbook::ModifyTestResultInfo(st_TestResult& result) {
    return STORE_OP(TBTestResults, Modify(result));
}
int Rollbook::QueryPersonalTestResultInfo(const char* studentId, const char* courseId,
                                          const char* from, const char* to,
                                          st_TestResultFrequency& frequency) {
    // The first element names the column that the subject is compared with; subject, course and
    // the two dates follow in this order. As all are texts, the compiler would not notice two of
    // them swapped.
    Range range{"student_id", studentId, courseId, from, to};
    return STORE_OP(TBTestResults, Count(range, frequency));
}
int Rollbook::QueryPersonalTestResultInfo(const char* studentId, const char* courseId,
                                          const char* from, const char* to,
                                          std::list<st_TestResult>& results) {
    // The overload with a list is a second name for the detail query, which does the guarding. A
    // change made there reaches both.
    return QueryPersonalTestResultDetailInfo(studentId, courseId, from, to, results);
}
int Rollbook::QueryPersonalTestResultDetailInfo(const char* studentId, const char* courseId,
                                                const char* from, const char* to,
                                                std::list<st_TestResult>& results) {
    Range range{"student_id", studentId, courseId, from, to};
    return STORE_OP(TBTestResults, Detail(range, results));
}
int Rollbook::QueryClassTestResultInfo(const char* classId, const char* courseId, const char* from,
                                       const char* to, st_TestResultFrequency& frequency) {
    // The same Count as for a student; "class_id" is what turns it into the figures of a whole
    // class.
    Range range{"class_id", classId, courseId, from, to};
    return STORE_OP(TBTestResults, Count(range, frequency));
}
int Rollbook::QueryClassTestResultInfo(const char* classId, const char* courseId, const char* from,
                                       const char* to, std::list<st_TestResult>& results) {
    // Forwards like the personal list query, so the records come from one place whichever name is
    // used.
    return QueryClassTestResultDetailInfo(classId, courseId, from, to, results);
}
int Rollbook::QueryClassTestResultDetailInfo(const char* classId, const char* courseId,
                                             const char* from, const char* to,
                                             std::list<st_TestResult>& results) {
    Range range{"class_id", classId, courseId, from, to};
    return STORE_OP(TBTestResults, Detail(range, results));
}
int Rollbook::QueryTestResultByTestId(const char* testId, const char* classId, const char* courseId,
                                      const char* from, const char* to,
                                      st_TestResultFrequency& frequency) {
    // No Range here: the test id comes on top of class, course and dates, so the five texts go to
    // CountOfTest one by one.
    return STORE_OP(TBTestResults, CountOfTest(testId, classId, courseId, from, to, frequency));
}

// Attendance.
int Rollbook::SaveAttendanceInfo(st_Attendances& attendance) {
    return STORE_OP(TBAttendances, Save(attendance));
}
int Rollbook::ModifyAttendanceInfo(st_Attendances& attendance) {
    return STORE_OP(TBAttendances, Modify(attendance));
}
int Rollbook::QueryPersonalAttendanceInfo(const char* studentId, const char* courseId,
                                          const char* from, const char* to,
                                          st_AttendanceFrequency& frequency) {
    // Built like the ranges for test results, but handed to the attendance table. This name has no
    // overload with a list; single entries come from the detail query below.
    Range range{"student_id", studentId, courseId, from, to};
    return STORE_OP(TBAttendances, Count(range, frequency));
}
int Rollbook::QueryPersonalAttendanceDetailInfo(const char* studentId, const char* courseId,
                                                const char* from, const char* to,
                                                std::list<st_Attendances>& attendances) {
    Range range{"student_id", studentId, courseId, from, to};
    return STORE_OP(TBAttendances, Detail(range, attendances));
}
int Rollbook::QueryClassAttendanceInfo(const char* classId, const char* courseId, const char* from,
                                       const char* to, st_AttendanceFrequency& frequency) {
    Range range{"class_id", classId, courseId, from, to};
    return STORE_OP(TBAttendances, Count(range, frequency));
}
int Rollbook::QueryClassAttendanceDetailInfo(const char* classId, const char* courseId,
                                             const char* from, const char* to,
                                             std::list<st_Attendances>& attendances) {
    // Same range as for the class count above, so the two calls with equal arguments describe the
    // same entries, once as records and once as figures.
    Range range{"class_id", classId, courseId, from, to};
    return STORE_OP(TBAttendances, Detail(range, attendances));
}
