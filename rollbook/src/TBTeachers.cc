/*
 * Keeps the teacher rows and finds one by id or by name. Both lookups pass through QueryOne, which
 * refuses an empty key, extends the shared SELECT with one equality test and maps the row into the
 * same record that supplied the key. Writes list their columns by hand, so a new column must be
 * added to each statement and to Map.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT teacher_id, teacher_name, sex, photo_url, remark FROM TEACHERS";

void Map(const Row& row, st_TeacherInfo& info) {
    row.Text(0, info.teacher_id);
    row.Text(1, info.teacher_name);
    row.Int(2, info.sex);
    row.Text(3, info.photo_url);
    row.Text(4, info.remark);
}

}  // namespace

int TBTeachers::Add(st_TeacherInfo& info) {
    NewId(info.teacher_id);
    Sql("INSERT INTO TEACHERS (teacher_id, teacher_name, sex, photo_url, remark) VALUES (")
        .Text(info.teacher_id)
        .Sql(", ")
        .Text(info.teacher_name)
        .Sql(", ")
        .Int(info.sex)
        .Sql(", ")
        .Text(info.photo_url)
        .Sql(", ")
        .Text(info.remark)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBTeachers::Delete(const char* teacherId) {
    if (IsEmpty(teacherId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM TEACHERS WHERE teacher_id = ").Text(teacherId);
    return Write(StatementKind::Delete);
}

int TBTeachers::Modify(st_TeacherInfo& info) {
    if (IsEmpty(info.teacher_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE TEACHERS SET teacher_name = ")
        .Text(info.teacher_name)
        .Sql(", sex = ")
        .Int(info.sex)
        .Sql(", photo_url = ")
        .Text(info.photo_url)
        .Sql(", remark = ")
        .Text(info.remark)
        .Sql(" WHERE teacher_id = ")
        .Text(info.teacher_id);
    return Write(StatementKind::Update);
}

// keyColumn goes into the statement as plain SQL, so pass a literal column name; key goes through
// Text as a value.
int TBTeachers::QueryOne(st_TeacherInfo& info, const char* keyColumn, std::string_view key) {
    if (key.empty()) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE ").Sql(keyColumn).Sql(" = ").Text(key);
    return ReadOne(info, Map);
}

int TBTeachers::QueryById(st_TeacherInfo& info) {
    return QueryOne(info, "teacher_id", FieldText(info.teacher_id));
}

// The name is compared with =, so a "%" in it is a plain character and no wildcard; no match gives
// DB_NO_ROW.
int TBTeachers::QueryByName(st_TeacherInfo& info) {
    return QueryOne(info, "teacher_name", FieldText(info.teacher_name));
}

int TBTeachers::GetAll(std::list<st_TeacherInfo>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
