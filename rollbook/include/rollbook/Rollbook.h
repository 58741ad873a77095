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
// The growable texts (std::string) have no width limit. Every text is stored
// as given (UTF-8 by convention) and compared byte for byte; SQL
// metacharacters are data. A statement, with its values escaped, may be at
// most DB_MAX_STATEMENT_LENGTH bytes (16 MiB); a longer one gives 201 and
// nothing is written.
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

  protected:
    Rollbook();
};
