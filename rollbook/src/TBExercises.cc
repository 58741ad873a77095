/*
 * Saves, changes and removes exercises by their key, and tells whether an exercise exists for a
 * given test. The writing methods return the base class's result code, while the check reduces its
 * outcome to a yes or no.
 */
#include "Tables.h"

namespace rollbook::detail {

int TBExercises::Save(st_Exercises& exercise) {
    // Replaces whatever key the struct held; the caller finds the new one there after the call.
    NewId(exercise.exercise_id);
    Sql("INSERT INTO exercises (exercise_id, exercise_type, used_times, test_count, limit_time, "
        "exercise_name, course_id, class_id) VALUES (")
        .Text(exercise.exercise_id)
        .Sql(", ")
        .Int(exercise.exercise_type)
        .Sql(", ")
        .Int(exercise.used_times)
        .Sql(", ")
        .Int(exercise.test_count)
        .Sql(", ")
        .Text(exercise.limit_time)
        .Sql(", ")
        .Text(exercise.exercise_name)
        .Sql(", ")
        .Text(exercise.course_id)
        .Sql(", ")
        .Text(exercise.class_id)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBExercises::Modify(st_Exercises& exercise) {
    if (IsEmpty(exercise.exercise_id)) {
        return DB_MISSING_ARGUMENT;
    }
    // Sets every column listed here from the struct, so a caller changing one field should first
    // have the current values in the others.
    Sql("UPDATE exercises SET exercise_type = ")
        .Int(exercise.exercise_type)
        .Sql(", used_times = ")
        .Int(exercise.used_times)
        .Sql(", test_count = ")
        .Int(exercise.test_count)
        .Sql(", limit_time = ")
        .Text(exercise.limit_time)
        .Sql(", exercise_name = ")
        .Text(exercise.exercise_name)
        .Sql(", course_id = ")
        .Text(exercise.course_id)
        .Sql(", class_id = ")
        .Text(exercise.class_id)
        .Sql(" WHERE exercise_id = ")
        .Text(exercise.exercise_id);
    return Write(StatementKind::Update);
}

int TBExercises::Remove(const char* exerciseId) {
    // Without a key nothing is sent, and the caller gets an error code instead of a delete that
    // matches no row.
    if (IsEmpty(exerciseId)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM exercises WHERE exercise_id = ").Text(exerciseId);
    return Write(StatementKind::Delete);
}

bool TBExercises::Check(const char* testId) {
    if (IsEmpty(testId)) {
        return false;
    }
    Sql("SELECT exercise_id, exercise_type, used_times, test_count, limit_time, exercise_name, "
        "course_id, class_id FROM exercises WHERE test_id = ")
        .Text(testId);
    // A failed query and a query without rows both give false, so false does not prove that no
    // exercise exists. RowCount is asked only after the select succeeded.
    return Select() == DB_SUCCESS && RowCount() > 0;
}

}  // namespace rollbook::detail
