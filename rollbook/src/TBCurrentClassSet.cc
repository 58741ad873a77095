/*
 * Reads and sets the current class, addressing its table as a whole and without a key.
 */
#include "Tables.h"

namespace rollbook::detail {

int TBCurrentClassSet::Get(char* classId) {
    Sql("SELECT class_id FROM CURRENT_CLASS_SET");
    int code = Select();
    if (code != DB_SUCCESS) {
        return code;
    }
    Row row(nullptr, nullptr, 0);
    // Only the first row is looked at; an empty table gives DB_NO_ROW.
    if (!Fetch(row)) {
        return DB_NO_ROW;
    }
    std::string scratch;
    std::string_view value;
    // At most 20 characters are copied, so with the terminator the caller's buffer needs 21 bytes.
    if (classId != nullptr && row.TextOf(0, value, scratch) && value.size() < 21) {
        std::memcpy(classId, value.data(), value.size());
        classId[value.size()] = '\0';
    }
    return DB_SUCCESS;
}

int TBCurrentClassSet::Add(const char* classId) {
    if (IsEmpty(classId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("INSERT INTO CURRENT_CLASS_SET (class_id) VALUES (").Text(classId).Sql(")");
    return Write(StatementKind::Insert);
}

int TBCurrentClassSet::Modify(const char* classId) {
    if (IsEmpty(classId)) {
        return DB_MISSING_ARGUMENT;
    }
    // Has no WHERE, so every row of the table gets this class.
    Sql("UPDATE CURRENT_CLASS_SET SET class_id = ").Text(classId);
    return Write(StatementKind::Update);
}

}  // namespace rollbook::detail
