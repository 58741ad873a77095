/*
 * Keeps the table that says which teacher gives which course in which class. The class and course
 * together pick out an entry for lookup, change and deletion, and the teacher is the value
 * attached to them. The list queries filter by teacher, by class or not at all, and read their
 * rows through one of two mappings.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT class_id, course_id, teacher_id FROM CLASS_COURSE_TEACHERS";

// Expects the three columns in the order of `kSelect`.
void Map(const Row& row, st_ClassCourseTeacher& info) {
    row.Text(0, info.class_id);
    row.Text(1, info.course_id);
    row.Text(2, info.teacher_id);
}

// For the query by teacher, which selects two columns only, since the caller already knows the
// teacher.
void MapClassCourse(const Row& row, st_ClassCourse& info) {
    row.Text(0, info.class_id);
    row.Text(1, info.course_id);
}

}  // namespace

int TBClassCourseTeacher::Add(st_ClassCourseTeacher& info) {
    Sql("INSERT INTO CLASS_COURSE_TEACHERS (class_id, course_id, teacher_id) VALUES (")
        .Text(info.class_id)
        .Sql(", ")
        .Text(info.course_id)
        .Sql(", ")
        .Text(info.teacher_id)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBClassCourseTeacher::Modify(st_ClassCourseTeacher& info) {
    // Only the teacher can change here, because class and course form the condition. Moving an
    // entry to another class or course takes a Delete and an Add.
    Sql("UPDATE CLASS_COURSE_TEACHERS SET teacher_id = ")
        .Text(info.teacher_id)
        .Sql(" WHERE class_id = ")
        .Text(info.class_id)
        .Sql(" AND course_id = ")
        .Text(info.course_id);
    return Write(StatementKind::Update);
}

int TBClassCourseTeacher::GetTeacher(st_ClassCourseTeacher& info) {
    // Both halves of the key are required; with one alone, several entries could match while
    // ReadOne delivers a single one.
    if (IsEmpty(info.class_id) || IsEmpty(info.course_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect)
        .Sql(" WHERE class_id = ")
        .Text(info.class_id)
        .Sql(" AND course_id = ")
        .Text(info.course_id);
    return ReadOne(info, Map);
}

int TBClassCourseTeacher::Delete(const char* classId, const char* courseId) {
    // Refuses a half-given key before any SQL is built, so a call removes entries of one class and
    // course pair only.
    if (IsEmpty(classId) || IsEmpty(courseId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM CLASS_COURSE_TEACHERS WHERE class_id = ")
        .Text(classId)
        .Sql(" AND course_id = ")
        .Text(courseId);
    return Write(StatementKind::Delete);
}

int TBClassCourseTeacher::GetAll(std::list<st_ClassCourseTeacher>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

int TBClassCourseTeacher::GetByTeacher(const char* teacherId, std::list<st_ClassCourse>& list) {
    if (IsEmpty(teacherId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("SELECT class_id, course_id FROM CLASS_COURSE_TEACHERS WHERE teacher_id = ")
        .Text(teacherId);
    return ReadList(list, MapClassCourse);
}

int TBClassCourseTeacher::GetByClass(const char* classId, std::list<st_ClassCourseTeacher>& list) {
    // This query answers a missing class with "no row", not "missing argument".
    if (IsEmpty(classId)) {
        return DB_NO_ROW;
    }
    Sql(kSelect).Sql(" WHERE class_id = ").Text(classId);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
