/*
 * Adds, reads, changes and deletes courses, which consist of a key and a name, with one statement
 * per call.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect = "SELECT course_id, course_name FROM COURSES";

// Positions match the column order of `kSelect`.
void Map(const Row& row, st_CourseInfo& info) {
    row.Text(0, info.course_id);
    row.Text(1, info.course_name);
}

}  // namespace

int TBCourses::Add(st_CourseInfo& info) {
    // Has to come before the statement, which puts the new key into its text. The key is also left
    // in `info` for the caller.
    NewId(info.course_id);
    Sql("INSERT INTO COURSES (course_id, course_name) VALUES (")
        .Text(info.course_id)
        .Sql(", ")
        .Text(info.course_name)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBCourses::QueryById(st_CourseInfo& info) {
    // `info` is both input and output: its key selects the row, and the row found is then mapped
    // back over it.
    if (IsEmpty(info.course_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE course_id = ").Text(info.course_id);
    return ReadOne(info, Map);
}

int TBCourses::Delete(const char* courseId) {
    if (IsEmpty(courseId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM COURSES WHERE course_id = ").Text(courseId);
    return Write(StatementKind::Delete);
}

int TBCourses::Modify(st_CourseInfo& info) {
    Sql("UPDATE COURSES SET course_name = ")
        .Text(info.course_name)
        .Sql(" WHERE course_id = ")
        .Text(info.course_id);
    return Write(StatementKind::Update);
}

int TBCourses::GetAll(std::list<st_CourseInfo>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
