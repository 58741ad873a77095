/*
 * Stores paper tests as rows whose answer table is one binary column holding just the entries in
 * use. Add and Modify check the question count first, because that count also sets how many bytes
 * are taken from the record. Reads go through one shared SELECT and one mapper, which bounds the
 * count again before copying. A refused call returns DB_MISSING_ARGUMENT without running a
 * statement.
 */
#include "Tables.h"

namespace rollbook::detail {

namespace {

// Map reads these columns by position, so the two must change together; the lookups add their own
// WHERE with a leading space.
constexpr std::string_view kSelect =
    "SELECT id, test_name, score_type, `time`, question_number, total_score, answer_score FROM "
    "PAPER_TEST_ANSWER_SCORE";
// Entries are stored as their in-memory bytes, so changing the layout of st_AnswerScore changes
// how rows already stored are read.
constexpr std::size_t kEntrySize = sizeof(st_AnswerScore);
constexpr std::size_t kTableSize = kEntrySize * PAPER_TEST_MAX_QUESTIONS;

// Both ends count as in range: 0 stores an empty table, PAPER_TEST_MAX_QUESTIONS a full one, and
// one more is refused.
bool CountInRange(const st_PaperTestAnswerScore& paper) {
    return paper.question_number >= 0 && paper.question_number <= PAPER_TEST_MAX_QUESTIONS;
}

// A row into a paper test: the stored entries (at most 200, and only what
// the stored bytes hold), zeros after them. A count outside 0..200 written
// by some other program is limited to that range, so that no reader of the
// record goes past its table.
void Map(const Row& row, st_PaperTestAnswerScore& paper) {
    row.Text(0, paper.id);
    row.Text(1, paper.test_name);
    row.Int(2, paper.score_type);
    row.Int(3, paper.time);
    row.Int(4, paper.question_number);
    row.Int(5, paper.total_score);
    if (paper.question_number < 0) {
        paper.question_number = 0;
    } else if (paper.question_number > PAPER_TEST_MAX_QUESTIONS) {
        paper.question_number = PAPER_TEST_MAX_QUESTIONS;
    }
    // The zeroed buffer fills in for missing bytes: with a count of 5 and 3 stored entries,
    // entries 3 and 4 come out zero.
    unsigned char work[kTableSize] = {};
    std::string_view stored = row.Bytes(6);
    // Bytes longer than the whole table are ignored altogether, not cut, which leaves zeros for
    // the counted entries.
    if (row.Present(6) && stored.size() <= kTableSize) {
        std::memcpy(work, stored.data(), stored.size());
    }
    // Entries past the count keep what the caller's record held.
    std::memcpy(paper.answer_score, work,
                static_cast<std::size_t>(paper.question_number) * kEntrySize);
}

}  // namespace

int TBPaperTest::Add(st_PaperTestAnswerScore& paper) {
    if (!CountInRange(paper)) {
        return DB_MISSING_ARGUMENT;
    }
    // Comes after the range check, so a refused record keeps its id.
    NewId(paper.id);
    Sql("INSERT INTO PAPER_TEST_ANSWER_SCORE (id, test_name, score_type, `time`, "
        "question_number, total_score, answer_score) VALUES (")
        .Text(paper.id)
        .Sql(", ")
        .Text(paper.test_name)
        .Sql(", ")
        .Int(paper.score_type)
        .Sql(", ")
        .Int(paper.time)
        .Sql(", ")
        .Int(paper.question_number)
        .Sql(", ")
        .Int(paper.total_score)
        .Sql(", ")
        .Bytes(paper.answer_score, static_cast<std::size_t>(paper.question_number) * kEntrySize)
        .Sql(")");
    return Write(StatementKind::Insert);
}

int TBPaperTest::QueryById(st_PaperTestAnswerScore& paper) {
    if (IsEmpty(paper.id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE id = ").Text(paper.id);
    return ReadOne(paper, Map);
}

int TBPaperTest::QueryByName(st_PaperTestAnswerScore& paper) {
    if (IsEmpty(paper.test_name)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql(kSelect).Sql(" WHERE test_name = ").Text(paper.test_name);
    return ReadOne(paper, Map);
}

int TBPaperTest::Delete(const char* id) {
    if (IsEmpty(id)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("DELETE FROM PAPER_TEST_ANSWER_SCORE WHERE id = ").Text(id);
    return Write(StatementKind::Delete);
}

int TBPaperTest::Modify(st_PaperTestAnswerScore& paper) {
    if (!CountInRange(paper)) {
        return DB_MISSING_ARGUMENT;
    }
    Sql("UPDATE PAPER_TEST_ANSWER_SCORE SET test_name = ")
        .Text(paper.test_name)
        .Sql(", score_type = ")
        .Int(paper.score_type)
        .Sql(", `time` = ")
        .Int(paper.time)
        .Sql(", question_number = ")
        .Int(paper.question_number)
        .Sql(", total_score = ")
        .Int(paper.total_score)
        .Sql(", answer_score = ")
        .Bytes(paper.answer_score, static_cast<std::size_t>(paper.question_number) * kEntrySize)
        .Sql(" WHERE id = ")
        .Text(paper.id);
    return Write(StatementKind::Update);
}

int TBPaperTest::GetAll(std::list<st_PaperTestAnswerScore>& list) {
    Sql(kSelect);
    return ReadList(list, Map);
}

}  // namespace rollbook::detail
