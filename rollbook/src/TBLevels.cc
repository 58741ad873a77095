#include "Tables.h"

namespace rollbook::detail {

namespace {

constexpr std::string_view kSelect =
    "SELECT level_id, level_name, lower_bound, upper_bound FROM LEVELS";

void Map(const Row& row, st_Level& info) {
    row.Text(0, info.level_id);
    row.Text(1, info.level_name);
    row.Int(2, info.lower_bound);
    row.Int(3, info.upper_bound);
}

}  // namespace

int TBLevels::Add(st_Level& info) {
    NewId(info.level_id);
    Sql("INSERT INTO LEVELS (level_id, level_name, lower_bound, upper_bound) VALUES (")
        .Text(info.level_id)
        .Sql(", ")
        .Text(info.level_name)
        .Sql(", ")
        .Int(info.lower_bound)
        .Sql(", ")
        .Int(info.upper_bound)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBLevels::Delete(const char* levelId) {
    // No check: an empty key is looked for like any other.
    Sql("DELETE FROM LEVELS WHERE level_id = ").Text(levelId);
    return Write(StatementKind::Delete);
}

int TBLevels::Clear() {
    // A delete, not TRUNCATE: a truncate makes the table's data file anew, and
    // the embedded server cannot recover from a crash after it (its redo log
    // names the new file by a path it then doubles).
    Sql("DELETE FROM LEVELS");
    return Write(StatementKind::Other);
}

int TBLevels::Modify(st_Level& info) {
    if (IsEmpty(info.level_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE LEVELS SET level_name = ")
        .Text(info.level_name)
        .Sql(", lower_bound = ")
        .Int(info.lower_bound)
        .Sql(", upper_bound = ")
        .Int(info.upper_bound)
        .Sql(" WHERE level_id = ")
        .Text(info.level_id);
    return Write(StatementKind::Update);
}

int TBLevels::GetAll(std::list<st_Level>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
