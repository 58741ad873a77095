/*
 * Adds, reads, changes and deletes classes by their key. Each method builds one statement and
 * hands it to a shared helper of the base class, whose result code it returns unchanged.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT class_id, class_name, grade_id, enrollment_date FROM CLASSES";

// Reads by position, in the column order of `kSelect`, which QueryById and GetAll share.
void Map(const Row& row, st_ClassInfo& info) {
    row.Text(0, info.class_id);
    row.Text(1, info.class_name);
    row.Int(2, info.grade_id);
    row.Text(3, info.enrollment_date);
}

}  // namespace

int TBClasses::Add(st_ClassInfo& info) {
    // Overwrites any key the caller had set. The new one stays in `info`, so the caller can use it
    // for later calls.
    NewId(info.class_id);
    Sql("INSERT INTO CLASSES (class_id, class_name, grade_id, enrollment_date) VALUES (")
        .Text(info.class_id)
        .Sql(", ")
        .Text(info.class_name)
        .Sql(", ")
        .Int(info.grade_id)
        .Sql(", ")
        .Text(info.enrollment_date)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBClasses::QueryById(st_ClassInfo& info) {
    if (IsEmpty(info.class_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE class_id = ").Text(info.class_id);
    return ReadOne(info, Map);
}

int TBClasses::Delete(const char* classId) {
    if (IsEmpty(classId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM CLASSES WHERE class_id = ").Text(classId);
    return Write(StatementKind::Delete);
}

int TBClasses::Modify(st_ClassInfo& info) {
    // An empty key is answered with an error code before any SQL is sent. The update then writes
    // all three other columns, so `info` has to be complete.
    if (IsEmpty(info.class_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE CLASSES SET class_name = ")
        .Text(info.class_name)
        .Sql(", grade_id = ")
        .Int(info.grade_id)
        .Sql(", enrollment_date = ")
        .Text(info.enrollment_date)
        .Sql(" WHERE class_id = ")
        .Text(info.class_id);
    return Write(StatementKind::Update);
}

int TBClasses::GetAll(std::list<st_ClassInfo>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
