// A synthetic school in the store and, as the anchor, in SQLite: the same
// schema and indexes, the same rows, the same queries.
#pragma once

#include <sqlite3.h>

#include <string>

namespace rollbookbench {

// 50 classes of 40 students; over a school year of 200 days each class
// answers 500 tests (1,000,000 results in all) and each student has one
// attendance entry a day (400,000).
struct School {
    sqlite3* anchor = nullptr;
    // What the queries look at: one student, one class, one test, one month.
    std::string student;
    std::string klass;
    std::string test;
    std::string testCourse;
    std::string from = "2024-03-01";
    std::string to = "2024-03-31";
};

// Loaded on first use (this takes a while).
const School& TheSchool();

// The query plans of the statistics statements in both databases, printed;
// false when a statement of either would read its whole table.
bool ReportPlans();

}  // namespace rollbookbench
