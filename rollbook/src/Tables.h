// One class per table of REVIV. Each operation composes one statement, runs
// it and maps the rows; a table object lives for one store operation.
#pragma once

#include <list>

#include "REVIVAccess.h"
#include "rollbook/Rollbook.h"

namespace rollbook::detail {

// The base supplies what the operations share: the statement text built by Sql, Text and Int, and
// Write, ReadOne and ReadList to run it. That text is state of the object, so compose and run one
// statement before starting the next.
class TBClasses : public REVIVAccess {
  public:
    int Add(st_ClassInfo& info);
    int QueryById(st_ClassInfo& info);
    int Delete(const char* classId);
    int Modify(st_ClassInfo& info);
    int GetAll(std::list<st_ClassInfo>& list);
};

class TBCourses : public REVIVAccess {
  public:
    int Add(st_CourseInfo& info);
    int QueryById(st_CourseInfo& info);
    int Delete(const char* courseId);
    int Modify(st_CourseInfo& info);
    int GetAll(std::list<st_CourseInfo>& list);
};

class TBTeachers : public REVIVAccess {
  public:
    int Add(st_TeacherInfo& info);
    int Delete(const char* teacherId);
    int Modify(st_TeacherInfo& info);
    int QueryById(st_TeacherInfo& info);
    int QueryByName(st_TeacherInfo& info);
    int GetAll(std::list<st_TeacherInfo>& list);

  private:
    // Takes the key as a view, apart from info, so one body serves both key fields.
    int QueryOne(st_TeacherInfo& info, const char* keyColumn, std::string_view key);
};

// A link has no id argument here: Delete names it by class and course together.
class TBClassCourseTeacher : public REVIVAccess {
  public:
    int Add(st_ClassCourseTeacher& info);
    int Modify(st_ClassCourseTeacher& info);
    int GetTeacher(st_ClassCourseTeacher& info);
    int Delete(const char* classId, const char* courseId);
    int GetAll(std::list<st_ClassCourseTeacher>& list);
    // Gives st_ClassCourse entries, not the full links that GetByClass gives.
    int GetByTeacher(const char* teacherId, std::list<st_ClassCourse>& list);
    int GetByClass(const char* classId, std::list<st_ClassCourseTeacher>& list);
};

class TBStudents : public REVIVAccess {
  public:
    int Add(st_StudentInfo& info);
    int Delete(const char* studentId);
    int Modify(st_StudentInfo& info);
    int GetAll(std::list<st_StudentInfo>& list);
    int GetByClass(std::list<st_StudentInfo>& list, const char* classId);
    // row and column are the seat, stored as row_num and col_num.
    int UpdateSeat(const char* studentId, int row, int column);
};

class TBUsers : public REVIVAccess {
  public:
    int Add(st_UserInfo& info);
    int QueryById(st_UserInfo& info);
    int Delete(const char* userId);
    int Modify(st_UserInfo& info);
    int GetAll(std::list<st_UserInfo>& list);
    int QueryByName(st_UserInfo& info);
};

class TBCurrentClassSet : public REVIVAccess {
  public:
    // The pointer carries no size, so the caller must bring enough room; the tests use a char[21].
    int Get(char* classId);
    int Add(const char* classId);
    int Modify(const char* classId);
};

class TBLevels : public REVIVAccess {
  public:
    int Add(st_Level& info);
    int Delete(const char* levelId);
    int Clear();
    int Modify(st_Level& info);
    int GetAll(std::list<st_Level>& list);
};

// Tests are written and looked for, but no operation here returns their contents.
class TBTests : public REVIVAccess {
  public:
    int Add(st_Test& test);
    int Update(st_Test& test);
    // A bool, not a result code, so an error looks the same as a missing test.
    bool Judge(const char* testId);
};

class TBExercises : public REVIVAccess {
  public:
    int Save(st_Exercises& exercise);
    int Modify(st_Exercises& exercise);
    int Remove(const char* exerciseId);
    bool Check(const char* testId);
};

class TBPaperTest : public REVIVAccess {
  public:
    // Refuses a question_number outside 0 to PAPER_TEST_MAX_QUESTIONS, and so does Modify.
    int Add(st_PaperTestAnswerScore& paper);
    int QueryById(st_PaperTestAnswerScore& paper);
    int QueryByName(st_PaperTestAnswerScore& paper);
    int Delete(const char* id);
    int Modify(st_PaperTestAnswerScore& paper);
    int GetAll(std::list<st_PaperTestAnswerScore>& list);
};

// The conditions of a statistics query: entries of one subject (a student,
// a class or a test), optionally of one course, dated from..to inclusive.
struct Range {
    // Spliced into the statement as SQL; "class_id" is also what lets TBTestResults::Count use the
    // day counts.
    const char* subjectColumn;
    const char* subject;
    const char* course;  // empty: every course
    // The members are borrowed pointers, and the texts must outlive the call that uses the Range.
    const char* from;
    const char* to;
};

class TBTestResults : public REVIVAccess {
  public:
    int Save(st_TestResult& result);
    int Modify(st_TestResult& result);
    // Gives two counts only; Detail takes the same Range and lists the entries.
    int Count(const Range& range, st_TestResultFrequency& frequency);
    int Detail(const Range& range, std::list<st_TestResult>& list);
    int CountOfTest(const char* testId, const char* classId, const char* courseId, const char* from,
                    const char* to, st_TestResultFrequency& frequency);
};

// Takes the same Range as TBTestResults, with counts by status in place of result.
class TBAttendances : public REVIVAccess {
  public:
    int Save(st_Attendances& attendance);
    int Modify(st_Attendances& attendance);
    int Count(const Range& range, st_AttendanceFrequency& frequency);
    int Detail(const Range& range, std::list<st_Attendances>& list);
};

}  // namespace rollbook::detail
