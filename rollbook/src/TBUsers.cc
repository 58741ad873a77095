/*
 * Keeps the user rows: each call composes one statement and runs it. Lookups by id and by name
 * differ just in the key field they check and compare, and share the SELECT and Map with GetAll.
 * The passwd text goes in and comes back through the same calls as the names, so full reads carry
 * it too.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

// Column order gives the indexes in Map: user_id 0, user_name 1, passwd 2.
constexpr std::string_view kSelect = "SELECT user_id, user_name, passwd FROM USERS";

void Map(const Row& row, st_UserInfo& info) {
    row.Text(0, info.user_id);
    row.Text(1, info.user_name);
    row.Text(2, info.passwd);
}

}  // namespace

int TBUsers::Add(st_UserInfo& info) {
    NewId(info.user_id);
    Sql("INSERT INTO USERS (user_id, user_name, passwd) VALUES (")
        .Text(info.user_id)
        .Sql(", ")
        .Text(info.user_name)
        .Sql(", ")
        .Text(info.passwd)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBUsers::QueryById(st_UserInfo& info) {
    if (IsEmpty(info.user_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE user_id = ").Text(info.user_id);
    return ReadOne(info, Map);
}

int TBUsers::Delete(const char* userId) {
    if (IsEmpty(userId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM USERS WHERE user_id = ").Text(userId);
    return Write(StatementKind::Delete);
}

int TBUsers::Modify(st_UserInfo& info) {
    Sql("UPDATE USERS SET user_name = ")
        .Text(info.user_name)
        .Sql(", passwd = ")
        .Text(info.passwd)
        .Sql(" WHERE user_id = ")
        .Text(info.user_id);
    return Write(StatementKind::Update);
}

int TBUsers::GetAll(std::list<st_UserInfo>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

// The same record holds the search key and receives the row.
int TBUsers::QueryByName(st_UserInfo& info) {
    if (IsEmpty(info.user_name)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE user_name = ").Text(info.user_name);
    return ReadOne(info, Map);
}

}  // namespace rollbook::detail
