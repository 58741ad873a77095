/*
 * Writes test definitions and tells whether one is stored. Add makes a key and inserts the record;
 * Update rewrites the row with that key, leaving the key itself alone; Judge asks by key and
 * answers yes or no. No rows are mapped back into a record here, so the column lists in the writes
 * must agree only with the values beside them.
 */
#include "Tables.h"

namespace rollbook::detail {

int TBTests::Add(st_Test& test) {
    NewId(test.test_id);
    Sql("INSERT INTO TESTS (test_id, used_times, content, option_count, option_type, test_type, "
        "model_answer, limit_time, score, interaction_id, course_name) VALUES (")
        .Text(test.test_id)
        .Sql(", ")
        .Int(test.used_times)
        .Sql(", ")
        .Text(test.content)
        .Sql(", ")
        .Int(test.option_count)
        .Sql(", ")
        .Int(test.option_type)
        .Sql(", ")
        .Int(test.test_type)
        .Sql(", ")
        .Text(test.model_answer)
        .Sql(", ")
        .Text(test.limit_time)
        .Sql(", ")
        .Score(test.score)
        .Sql(", ")
        .Int(test.interaction_id)
        .Sql(", ")
        .Text(test.course_name)
        .Sql(")");
    return Write(StatementKind::Insert);
}

// An update that finds no row still succeeds; ask Judge first when that matters.
int TBTests::Update(st_Test& test) {
    if (IsEmpty(test.test_id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE TESTS SET used_times = ")
        .Int(test.used_times)
        .Sql(", content = ")
        .Text(test.content)
        .Sql(", option_count = ")
        .Int(test.option_count)
        .Sql(", option_type = ")
        .Int(test.option_type)
        .Sql(", test_type = ")
        .Int(test.test_type)
        .Sql(", model_answer = ")
        .Text(test.model_answer)
        .Sql(", limit_time = ")
        .Text(test.limit_time)
        .Sql(", score = ")
        .Score(test.score)
        .Sql(", interaction_id = ")
        .Int(test.interaction_id)
        .Sql(", course_name = ")
        .Text(test.course_name)
        .Sql(" WHERE test_id = ")
        .Text(test.test_id);
    return Write(StatementKind::Update);
}

// False has three causes: an empty testId, a failed statement and no such row. So false alone does
// not prove that the test is absent.
bool TBTests::Judge(const char* testId) {
    if (IsEmpty(testId)) {
        return false;
    }
    Sql("SELECT test_id, used_times, content, option_count, option_type, test_type, "
        "model_answer, limit_time, score, interaction_id, course_name FROM TESTS WHERE "
        "test_id = ")
        .Text(testId);
    return Select() == DB_SUCCESS && RowCount() > 0;
}

}  // namespace rollbook::detail
