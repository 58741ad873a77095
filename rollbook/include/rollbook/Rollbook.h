// Rollbook: the classroom store.
//
// The host keeps its classroom records (classes, courses, teachers, students
// and their seats, users, the current class, grading levels, tests,
// exercises, paper tests, test results and attendance) in the database
// "REVIV" of the embedded server that Vault runs inside the process. One
// object, Rollbook::GetInstance(), carries every operation:
//
//   Rollbook* store = Rollbook::GetInstance();
//   if (store->Init() != 200) { char* why; store->GetErrInfo(why); ... }
//   st_ClassInfo cls{};
//   std::strcpy(cls.class_name, "Class 3");
//   store->AddClass(cls);            // cls.class_id now holds the new key
//   ...
//   store->Close();
//
// Init reads ./Locale/mysql/mysql.ini relative to the current folder, which
// must be the installation folder that rollbook-initdb set up.
//
// Result codes of the int operations:
//   200 success (a list query also when nothing matched: the list is empty)
//   201 the engine failed (Init, or a statement: GetErrCode/GetErrInfo say why)
//   202 a single-row query found no row (the record is left as it was)
//   203 a required argument is missing or empty (nothing was run)
//   204 an insert or delete affected no row
// Updates never give 204: an update that matches no row succeeds.
//
// Records are plain structures the host owns. A text field's width counts its
// terminator (21 bytes hold an identifier of at most 20 characters); a value
// read from the database that does not fit its field leaves the field empty.
// The growable texts (std::string) have no width limit. Texts are in the
// process's code page (TABULO_CODEPAGE, e.g. CP936; UTF-8 when unset): the
// store converts them to the database's UTF-8 and back, never failing (a byte
// invalid in the code page becomes U+FFFD, a character it cannot hold reads
// back as '?'). The paper tests' answer tables are bytes, never converted.
// Texts compare byte for byte; SQL metacharacters are data. A statement, with its values escaped,
// may be at most DB_MAX_STATEMENT_LENGTH bytes (16 MiB); a longer one gives 201 and nothing is
// written.
//
// The store takes no lock: the host calls it from one thread at a time.
// Nothing throws; a list that cannot grow for lack of memory gives 201.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "rollbook/rollbook_export.h"

// One class.
struct st_ClassInfo {
    char class_id[21];
    char class_name[31];
    std::int32_t grade_id;
    char enrollment_date[11];
};
static_assert(sizeof(st_ClassInfo) == 68);
static_assert(offsetof(st_ClassInfo, grade_id) == 52);
static_assert(offsetof(st_ClassInfo, enrollment_date) == 56);

// One course.
struct st_CourseInfo {
    char course_id[21];
    char course_name[51];
};
static_assert(sizeof(st_CourseInfo) == 72);

// One teacher.
struct st_TeacherInfo {
    char teacher_id[21];
    char teacher_name[51];
    std::int32_t sex;
    std::string photo_url;
    std::string remark;
};
static_assert(offsetof(st_TeacherInfo, teacher_name) == 21);
static_assert(offsetof(st_TeacherInfo, sex) == 72);

// The teacher of one course in one class.
struct st_ClassCourseTeacher {
    char class_id[21];
    char course_id[21];
    char teacher_id[21];
};
static_assert(sizeof(st_ClassCourseTeacher) == 63);

// One course of one class.
struct st_ClassCourse {
    char class_id[21];
    char course_id[21];
};
static_assert(sizeof(st_ClassCourse) == 42);

// One student with the seat in the classroom (row_num, col_num).
// Note the field order: remark comes before photo_url.
struct st_StudentInfo {
    char student_id[21];
    char student_number[21];
    char student_name[51];
    std::int32_t sex;
    char class_id[21];
    char group_id[21];
    char contactor[51];         // contact person
    char contactor_mobile[21];  // the contact person's mobile number
    char device_id[21];         // the student's keypad
    char id_number[31];
    std::string remark;
    std::int32_t host_value;  // the host's own; the store never writes or reads it (reads give 0)
    std::string photo_url;
    std::int32_t row_num;
    std::int32_t col_num;
};
static_assert(offsetof(st_StudentInfo, sex) == 96);
static_assert(offsetof(st_StudentInfo, class_id) == 100);
static_assert(offsetof(st_StudentInfo, id_number) == 235);

// One user of the host program. passwd is kept exactly as the host gives it
// and returned on queries: hosts store a digest there, never a password.
struct st_UserInfo {
    char user_id[21];
    char user_name[51];
    char passwd[31];
};
static_assert(sizeof(st_UserInfo) == 103);

// One grading level: scores from lower_bound to upper_bound.
struct st_Level {
    char level_id[21];
    char level_name[51];
    std::int32_t lower_bound;
    std::int32_t upper_bound;
};
static_assert(sizeof(st_Level) == 80);
static_assert(offsetof(st_Level, lower_bound) == 72);

// One test question.
struct st_Test {
    char test_id[21];
    std::int32_t used_times;
    std::string content;
    std::int32_t option_count;
    std::int32_t option_type;
    std::int32_t test_type;
    char model_answer[17];
    char limit_time[9];
    float score;  // stored with one digit after the point
    std::int32_t interaction_id;
    char course_name[51];
};
static_assert(sizeof(float) == 4);
static_assert(offsetof(st_Test, used_times) == 24);
static_assert(offsetof(st_Test, option_type) == offsetof(st_Test, option_count) + 4);
static_assert(offsetof(st_Test, limit_time) == offsetof(st_Test, model_answer) + 17);
static_assert(offsetof(st_Test, score) % 4 == 0);

// One exercise: a named set of questions for a course and a class.
struct st_Exercises {
    char exercise_id[21];
    std::int32_t exercise_type;
    std::int32_t used_times;
    std::int32_t test_count;
    char limit_time[9];
    char exercise_name[51];
    char course_id[21];
    char class_id[21];
};
static_assert(sizeof(st_Exercises) == 140);
static_assert(offsetof(st_Exercises, exercise_type) == 24);
static_assert(offsetof(st_Exercises, limit_time) == 36);
static_assert(offsetof(st_Exercises, class_id) == 117);

#pragma pack(push, 1)
// One answer entry of a paper test: 29 bytes, no gaps. The store copies
// entries byte for byte and gives their fields no meaning.
struct st_AnswerScore {
    std::int32_t number;
    char answer[21];
    std::int32_t points;
};
#pragma pack(pop)
static_assert(sizeof(st_AnswerScore) == 29);
static_assert(offsetof(st_AnswerScore, answer) == 4);
static_assert(offsetof(st_AnswerScore, points) == 25);

// The most answer entries a paper test holds.
inline constexpr int PAPER_TEST_MAX_QUESTIONS = 200;

// One paper test with its answer table; the first question_number entries
// (0 to 200) are in use and stored.
struct st_PaperTestAnswerScore {
    char id[21];
    char test_name[51];
    std::int32_t score_type;
    std::int32_t time;
    std::int32_t question_number;
    std::int32_t total_score;
    st_AnswerScore answer_score[PAPER_TEST_MAX_QUESTIONS];
};
static_assert(offsetof(st_PaperTestAnswerScore, score_type) == 72);
static_assert(offsetof(st_PaperTestAnswerScore, question_number) == 80);
static_assert(offsetof(st_PaperTestAnswerScore, total_score) == 84);
static_assert(offsetof(st_PaperTestAnswerScore, answer_score) == 88);
static_assert(sizeof(st_PaperTestAnswerScore) == 88 + 29 * 200);

// One student's result on one test; result is the 1-or-0 flag the counts
// split on.
struct st_TestResult {
    char test_result_id[21];
    char test_id[21];
    char class_id[21];
    char course_id[21];
    char student_id[21];
    char student_answer[17];
    char using_time[9];
    char test_date[11];
    std::int32_t score;
    std::int32_t result;
};
static_assert(sizeof(st_TestResult) == 152);
static_assert(offsetof(st_TestResult, student_answer) == 105);
static_assert(offsetof(st_TestResult, test_date) == 131);
static_assert(offsetof(st_TestResult, score) == 144);

// One attendance entry; status is the 1-or-0 flag the counts split on.
struct st_Attendances {
    char attending_id[21];
    char student_id[21];
    char class_id[21];
    char course_id[21];
    char attending_date[11];
    char attending_time[11];
    std::int32_t status;
};
static_assert(sizeof(st_Attendances) == 112);
static_assert(offsetof(st_Attendances, attending_time) == 95);
static_assert(offsetof(st_Attendances, status) == 108);

// The two counts of a test-result query.
struct st_TestResultFrequency {
    std::int32_t result_1_count;
    std::int32_t result_0_count;
};
static_assert(sizeof(st_TestResultFrequency) == 8);

// The two counts of an attendance query.
struct st_AttendanceFrequency {
    std::int32_t status_1_count;
    std::int32_t status_0_count;
};
static_assert(sizeof(st_AttendanceFrequency) == 8);

class ROLLBOOK_EXPORT Rollbook {
  public:
    // The one store of the process, created on the first call (no lock).
    static Rollbook* GetInstance();
    static Rollbook* m_pInstance;

    ~Rollbook();
    Rollbook(const Rollbook&) = delete;
    Rollbook& operator=(const Rollbook&) = delete;

    // Starts the embedded server (once per process) and connects to REVIV:
    // 200, or 201 with GetErrCode/GetErrInfo saying why. May be called again
    // after Close.
    int Init();
    // Closes the connection; Init may follow.
    void Close();
    // Asks the server to shut down and closes the connection; the server
    // itself stops when the process exits.
    void ShutDownMysql();
    // The engine's last error: its number (2000 before the first Init) and
    // its text, which stays the store's (valid until the next call; never
    // freed by the caller).
    unsigned int GetErrCode();
    void GetErrInfo(char*& text);

    // Classes (CLASSES). Add generates the key and writes it into the record.
    int AddClass(st_ClassInfo& info);
    int QueryClassById(st_ClassInfo& info);  // key: class_id
    int DeleteClass(const char* classId);
    int ModifyClass(st_ClassInfo& info);  // by class_id
    int GetClassesInfo(std::list<st_ClassInfo>& classes);

    // Courses (COURSES).
    int AddCourse(st_CourseInfo& info);
    int QueryCourseById(st_CourseInfo& info);  // key: course_id
    int DeleteCourse(const char* courseId);
    int ModifyCourse(st_CourseInfo& info);  // by course_id, even an empty one
    int GetCoursesInfo(std::list<st_CourseInfo>& courses);

    // Teachers (TEACHERS).
    int AddTeacher(st_TeacherInfo& info);
    int DeleteTeacher(const char* teacherId);
    int ModifyTeacher(st_TeacherInfo& info);       // by teacher_id
    int QueryTeacherById(st_TeacherInfo& info);    // key: teacher_id
    int QueryTeacherByName(st_TeacherInfo& info);  // key: teacher_name; the first namesake
    int GetTeachersInfo(std::list<st_TeacherInfo>& teachers);

    // The teacher of each course of each class (CLASS_COURSE_TEACHERS), keyed
    // by class_id with course_id; no key is generated.
    int AddClassCourseTeacher(st_ClassCourseTeacher& info);
    int ModifyClassCourseTeacher(st_ClassCourseTeacher& info);
    int GetTeacherByClassCourseId(st_ClassCourseTeacher& info);
    int DeleteClassCourseTeacher(const char* classId, const char* courseId);
    int GetClassCourseTeacherInfo(std::list<st_ClassCourseTeacher>& list);
    int GetClassCourseInfoByTeacherId(const char* teacherId, std::list<st_ClassCourse>& list);
    // 202 (not 203) when the class id is missing or empty.
    int GetCourseTeacherByClsId(const char* classId, std::list<st_ClassCourseTeacher>& list);

    // Students (STUDENTS).
    int AddStudent(st_StudentInfo& info);
    int DeleteStudent(const char* studentId);
    int ModifyStudent(st_StudentInfo& info);  // by student_id
    int GetStudentsInfo(std::list<st_StudentInfo>& students);
    int GetStudentsInfo(std::list<st_StudentInfo>& students, const char* classId);
    int UpdateStudentSeat(const char* studentId, int row, int column);

    // Users (USERS).
    int AddUser(st_UserInfo& info);
    int QueryUserById(st_UserInfo& info);  // key: user_id
    int DeleteUser(const char* userId);
    int ModifyUser(st_UserInfo& info);  // by user_id, even an empty one
    int GetUsersInfo(std::list<st_UserInfo>& users);
    int QueryUserByName(st_UserInfo& info);  // key: user_name; the first namesake

    // The current class (CURRENT_CLASS_SET, at most one row). GetCurrentClass
    // writes the class id into a buffer of 21 characters; 202 when none is set.
    // AddCurrentClass sets the first one (201 when one is set already);
    // ModifyCurrentClass changes it (200 and no change when none is set).
    int GetCurrentClass(char* classId);
    int AddCurrentClass(const char* classId);
    int ModifyCurrentClass(const char* classId);

    // Grading levels (LEVELS). ClearLevel empties the table; RecovelLevel
    // replaces whatever it holds with the default levels A 90-100, B 80-89,
    // C 70-79, D 60-69 and E 0-59, each with a new key, and returns 200.
    int AddLevel(st_Level& info);
    int DeleteLevel(const char* levelId);
    int ClearLevel();
    int RecovelLevel();
    int ModifyLevel(st_Level& info);  // by level_id
    int GetLevelsInfo(std::list<st_Level>& levels);

    // Tests (TESTS). AddTest generates the key; the score is stored with one
    // digit after the point. GetTest runs nothing and returns 0. JudgeTest
    // tells whether a test with this id exists (false for a missing id and on
    // failure: GetErrCode tells them apart).
    int AddTest(st_Test& test);
    int UpdateTest(st_Test& test);  // by test_id
    int GetTest(const char* testId);
    bool JudgeTest(const char* testId);

    // Exercises (exercises). CheckExercise tells whether any exercise has
    // this test id.
    int SaveExercises(st_Exercises& exercise);
    int ModifyExercises(st_Exercises& exercise);  // by exercise_id
    int RemoveExercises(char* exerciseId);
    bool CheckExercise(char* testId);

    // Paper tests (PAPER_TEST_ANSWER_SCORE). The first question_number answer
    // entries are stored byte for byte (29 bytes each); a question_number
    // outside 0 to 200 is refused with 203 and nothing changes. Reading
    // fills the entries after the stored ones with zeros.
    int AddPaperTest(st_PaperTestAnswerScore& paper);
    int QueryPaperTestById(st_PaperTestAnswerScore& paper);    // key: id
    int QueryPaperTestByName(st_PaperTestAnswerScore& paper);  // key: test_name; the first namesake
    int DeletePaperTest(const char* id);
    int ModifyPaperTest(st_PaperTestAnswerScore& paper);  // by id
    int GetPaperTestInfo(std::list<st_PaperTestAnswerScore>& papers);

    // Test results (TEST_RESULTS). Saving generates a key that the record
    // does not receive. The statistics take a subject (a student or a class),
    // a course (empty for all courses; null is refused), and a date range
    // from..to, both ends included, in the form the dates are stored (year-
    // month-day orders correctly). Counts split on the flag `result`: both
    // are set (0 when nothing matched) whenever the code is 200. 203 when the
    // subject, from or to is null or empty, or the course is null.
    int SaveTestResultInfo(st_TestResult& result);
    int ModifyTestResultInfo(st_TestResult& result);  // by test_result_id
    int QueryPersonalTestResultInfo(const char* studentId, const char* courseId, const char* from,
                                    const char* to, st_TestResultFrequency& frequency);
    int QueryPersonalTestResultInfo(const char* studentId, const char* courseId, const char* from,
                                    const char* to, std::list<st_TestResult>& results);
    int QueryPersonalTestResultDetailInfo(const char* studentId, const char* courseId,
                                          const char* from, const char* to,
                                          std::list<st_TestResult>& results);
    int QueryClassTestResultInfo(const char* classId, const char* courseId, const char* from,
                                 const char* to, st_TestResultFrequency& frequency);
    int QueryClassTestResultInfo(const char* classId, const char* courseId, const char* from,
                                 const char* to, std::list<st_TestResult>& results);
    int QueryClassTestResultDetailInfo(const char* classId, const char* courseId, const char* from,
                                       const char* to, std::list<st_TestResult>& results);
    // One test in one class and course: all five arguments are required.
    int QueryTestResultByTestId(const char* testId, const char* classId, const char* courseId,
                                const char* from, const char* to,
                                st_TestResultFrequency& frequency);

    // Attendance (ATTENDANCES), like the test results; the flag is `status`.
    int SaveAttendanceInfo(st_Attendances& attendance);
    int ModifyAttendanceInfo(st_Attendances& attendance);  // by attending_id
    int QueryPersonalAttendanceInfo(const char* studentId, const char* courseId, const char* from,
                                    const char* to, st_AttendanceFrequency& frequency);
    int QueryPersonalAttendanceDetailInfo(const char* studentId, const char* courseId,
                                          const char* from, const char* to,
                                          std::list<st_Attendances>& attendances);
    int QueryClassAttendanceInfo(const char* classId, const char* courseId, const char* from,
                                 const char* to, st_AttendanceFrequency& frequency);
    int QueryClassAttendanceDetailInfo(const char* classId, const char* courseId, const char* from,
                                       const char* to, std::list<st_Attendances>& attendances);

  protected:
    Rollbook();
};
