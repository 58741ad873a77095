/*
 * Keeps the student rows, with one statement composed per call and run at its end. Full reads and
 * reads by class share a SELECT and a mapper, so both give complete records in the same layout.
 * Changes come in two sizes: Modify writes each column but the key, UpdateSeat just the two seat
 * columns. Calls that find their rows by a key return DB_MISSING_ARGUMENT when it is empty, before
 * composing anything.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

// The order here is the index order in Map, 0 for student_id to 13 for remark; a column put in the
// middle shifts the numbers after it.
constexpr std::string_view kSelect =
    "SELECT student_id, student_number, student_name, sex, class_id, group_id, contactor, "
    "contactor_mobile, device_id, id_number, photo_url, row_num, col_num, remark FROM STUDENTS";

void Map(const Row& row, st_StudentInfo& info) {
    row.Text(0, info.student_id);
    row.Text(1, info.student_number);
    row.Text(2, info.student_name);
    row.Int(3, info.sex);
    row.Text(4, info.class_id);
    row.Text(5, info.group_id);
    row.Text(6, info.contactor);
    row.Text(7, info.contactor_mobile);
    row.Text(8, info.device_id);
    row.Text(9, info.id_number);
    row.Text(10, info.photo_url);
    row.Int(11, info.row_num);
    row.Int(12, info.col_num);
    row.Text(13, info.remark);
}

}  // namespace

// NewId writes the key into info, so the caller can read it there afterwards, even when the insert
// fails.
int TBStudents::Add(st_StudentInfo& info) {
    NewId(info.student_id);
    Sql("INSERT INTO STUDENTS (student_id, student_number, student_name, sex, class_id, "
        "group_id, contactor, contactor_mobile, device_id, id_number, photo_url, row_num, "
        "col_num, remark) VALUES (")
        .Text(info.student_id)
        .Sql(", ")
        .Text(info.student_number)
        .Sql(", ")
        .Text(info.student_name)
        .Sql(", ")
        .Int(info.sex)
        .Sql(", ")
        .Text(info.class_id)
        .Sql(", ")
        .Text(info.group_id)
        .Sql(", ")
        .Text(info.contactor)
        .Sql(", ")
        .Text(info.contactor_mobile)
        .Sql(", ")
        .Text(info.device_id)
        .Sql(", ")
        .Text(info.id_number)
        .Sql(", ")
        .Text(info.photo_url)
        .Sql(", ")
        .Int(info.row_num)
        .Sql(", ")
        .Int(info.col_num)
        .Sql(", ")
        .Text(info.remark)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBStudents::Delete(const char* studentId) {
    if (IsEmpty(studentId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM STUDENTS WHERE student_id = ").Text(studentId);
    return Write(StatementKind::Delete);
}

// Writes the whole record, so start from a row that was read: a field left empty in info
// overwrites the stored value, the seat included.
int TBStudents::Modify(st_StudentInfo& info) {
    if (IsEmpty(info.student_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE STUDENTS SET student_number = ")
        .Text(info.student_number)
        .Sql(", student_name = ")
        .Text(info.student_name)
        .Sql(", sex = ")
        .Int(info.sex)
        .Sql(", class_id = ")
        .Text(info.class_id)
        .Sql(", group_id = ")
        .Text(info.group_id)
        .Sql(", contactor = ")
        .Text(info.contactor)
        .Sql(", contactor_mobile = ")
        .Text(info.contactor_mobile)
        .Sql(", device_id = ")
        .Text(info.device_id)
        .Sql(", id_number = ")
        .Text(info.id_number)
        .Sql(", photo_url = ")
        .Text(info.photo_url)
        .Sql(", row_num = ")
        .Int(info.row_num)
        .Sql(", col_num = ")
        .Int(info.col_num)
        .Sql(", remark = ")
        .Text(info.remark)
        .Sql(" WHERE student_id = ")
        .Text(info.student_id);
    return Write(StatementKind::Update);
}

int TBStudents::GetAll(std::list<st_StudentInfo>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

// A class without students is a success with an empty list, while a failed query leaves list as it
// was.
int TBStudents::GetByClass(std::list<st_StudentInfo>& list, const char* classId) {
    if (IsEmpty(classId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE class_id = ").Text(classId);
    return ReadList(list, Map);
}

// Leaves the other columns alone, so a seat can be moved without loading the record. An unknown
// studentId still gives DB_SUCCESS.
int TBStudents::UpdateSeat(const char* studentId, int row, int column) {
    if (IsEmpty(studentId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE STUDENTS SET row_num = ")
        .Int(row)
        .Sql(", col_num = ")
        .Int(column)
        .Sql(" WHERE student_id = ")
        .Text(studentId);
    return Write(StatementKind::Update);
}

}  // namespace rollbook::detail
