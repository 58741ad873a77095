// Tests, exercises and paper tests through the store.
#include <algorithm>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

// Copies a fixed char field into a string so that EXPECT_EQ compares the text and not addresses.
// strnlen stops at the first zero byte or at N, so a field filled to its last byte with no
// terminator is still read within its bounds.
template <std::size_t N>
std::string S(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Each case goes in through AddTest and is read back as text with plain SQL, so the check sees the
// digits the column holds and not a float that was rounded again on the way out.
TEST(MaterialTest, TestsKeepTheirScoreWithOneDecimal) {
    Rollbook* store = Store();
    struct Case {
        float score;
        const char* stored;
    } cases[] = {{2.5f, "2.5"}, {3.0f, "3.0"}, {0.0f, "0.0"}, {99.94f, "99.9"}, {-1.5f, "-1.5"}};
    // The cases cover rounding (99.94 is stored as 99.9), a kept trailing zero (3.0 and not 3) and
    // a negative score, which is accepted.
    for (const Case& c : cases) {
        st_Test test{};
        // The quotes and the backslash would upset a statement built from unescaped text, and the
        // assertion on AddTest below would then fail.
        test.content = "Which is larger: 2^10 or 10^3? 'quoted' \\ back";
        test.option_count = 4;
        Set(test.model_answer, "A");
        Set(test.limit_time, "00:01:30");
        test.score = c.score;
        Set(test.course_name, "Maths");
        ASSERT_EQ(store->AddTest(test), DB_SUCCESS) << ErrInfo();
        // The record started without a key, so this lookup relies on the test_id that AddTest left
        // in it.
        EXPECT_EQ(Scalar("SELECT score FROM TESTS WHERE test_id = " + Quote(test.test_id)),
                  c.stored);
        // No class is set in this test, and the column must then read as "(null)" and not as an
        // empty string.
        EXPECT_EQ(Scalar("SELECT class_id FROM TESTS WHERE test_id = " + Quote(test.test_id)),
                  "(null)");
        EXPECT_TRUE(store->JudgeTest(test.test_id));
    }
    // An unknown, an empty and a null key all give plain false, so callers need no null check of
    // their own before JudgeTest.
    EXPECT_FALSE(store->JudgeTest("no-such-test"));
    EXPECT_FALSE(store->JudgeTest(""));
    EXPECT_FALSE(store->JudgeTest(nullptr));
    // The result is 0 for this key and for null alike, so a caller cannot tell the two cases apart
    // by it.
    EXPECT_EQ(store->GetTest("anything"), 0);
    EXPECT_EQ(store->GetTest(nullptr), 0);
}

// Adds a test, changes ten fields of the same record and expects UpdateTest to write all ten to
// the row with that key.
TEST(MaterialTest, UpdateTestRewritesTheTenColumnsByKey) {
    Rollbook* store = Store();
    st_Test test{};
    EXPECT_EQ(store->UpdateTest(test), DB_MISSING_ARGUMENT);
    Set(test.test_id, "no-such-test");
    // Only an empty key is refused. A key that matches no row still counts as success, so
    // DB_SUCCESS does not tell the caller that a row was changed.
    EXPECT_EQ(store->UpdateTest(test), DB_SUCCESS);

    ASSERT_EQ(store->AddTest(test), DB_SUCCESS);
    test.used_times = 3;
    test.content = "rewritten";
    test.option_count = 5;
    test.option_type = 1;
    test.test_type = 2;
    Set(test.model_answer, "ABCD");
    Set(test.limit_time, "00:02:00");
    // An update rounds to one decimal just as an insert does: 4.26 is expected as 4.3 below.
    test.score = 4.26f;
    test.interaction_id = 77;
    Set(test.course_name, "Physics");
    ASSERT_EQ(store->UpdateTest(test), DB_SUCCESS);
    // Joining the columns lets one comparison cover all ten. CONCAT_WS skips nulls, so a column
    // left null would shorten the text and fail the test too.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', used_times, content, option_count, option_type, "
                     "test_type, model_answer, limit_time, score, interaction_id, course_name) "
                     "FROM TESTS WHERE test_id = " +
                     Quote(test.test_id)),
              "3|rewritten|5|1|2|ABCD|00:02:00|4.3|77|Physics");
}

// Takes one exercise through its whole life. Every later step uses the exercise_id that
// SaveExercises wrote into the record, so the order of the steps matters.
TEST(MaterialTest, ExercisesSaveModifyCheckRemove) {
    Rollbook* store = Store();
    st_Exercises exercise{};
    exercise.exercise_type = 1;
    exercise.test_count = 10;
    Set(exercise.limit_time, "00:10:00");
    Set(exercise.exercise_name, "Fractions, part 1");
    Set(exercise.course_id, "maths");
    Set(exercise.class_id, "c1");
    ASSERT_EQ(store->SaveExercises(exercise), DB_SUCCESS);
    // The key was empty before the call, so a filled one shows that SaveExercises made it and
    // handed it back in the caller's record.
    ASSERT_NE(S(exercise.exercise_id), "");

    st_Exercises noKey{};
    EXPECT_EQ(store->ModifyExercises(noKey), DB_MISSING_ARGUMENT);
    exercise.used_times = 2;
    Set(exercise.exercise_name, "Fractions, part 2");
    ASSERT_EQ(store->ModifyExercises(exercise), DB_SUCCESS);
    // Only used_times and the name were changed; the other expected values are those first saved,
    // because the update writes them again from the same record.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', exercise_type, used_times, test_count, limit_time, "
                     "exercise_name, course_id, class_id) FROM exercises WHERE exercise_id = " +
                     Quote(exercise.exercise_id)),
              "1|2|10|00:10:00|Fractions, part 2|maths|c1");

    // The store never writes test_id; the host's data (here: set directly) does.
    char testId[] = "t-fractions";
    char empty[] = "";
    char other[] = "t-other";
    // False before the direct update and true after it, for the same argument: the answer depends
    // on the test_id column and not on the exercise's own key.
    EXPECT_FALSE(store->CheckExercise(testId));
    ASSERT_EQ(Exec("UPDATE exercises SET test_id = 't-fractions' WHERE exercise_id = " +
                   Quote(exercise.exercise_id)),
              DB_SUCCESS);
    EXPECT_TRUE(store->CheckExercise(testId));
    EXPECT_FALSE(store->CheckExercise(other));
    // An empty key must not match, even though exercises can exist that have no test assigned.
    EXPECT_FALSE(store->CheckExercise(empty));
    EXPECT_FALSE(store->CheckExercise(nullptr));

    // A null key is an argument error, while removing a row that is already gone is reported as
    // DB_NOTHING_AFFECTED; the two must stay distinct.
    EXPECT_EQ(store->RemoveExercises(nullptr), DB_MISSING_ARGUMENT);
    EXPECT_EQ(store->RemoveExercises(exercise.exercise_id), DB_SUCCESS);
    EXPECT_EQ(store->RemoveExercises(exercise.exercise_id), DB_NOTHING_AFFECTED);
}

// A paper test with `count` entries whose answers hold quotes, backslashes
// and zero bytes, and garbage in the entries beyond `count`.
st_PaperTestAnswerScore PaperTest(const std::string& name, int count) {
    // The id stays empty for the store to fill. The entries depend on nothing but `count`, so a
    // second call with the same count rebuilds the same ones for a comparison.
    st_PaperTestAnswerScore paper{};
    Set(paper.test_name, name);
    paper.score_type = 2;
    paper.time = 45;
    paper.question_number = count;
    paper.total_score = 100;
    for (int i = 0; i < PAPER_TEST_MAX_QUESTIONS; ++i) {
        st_AnswerScore& entry = paper.answer_score[i];
        if (i >= count) {
            // Non-zero filler makes a leak visible: if the store saved or returned entries beyond
            // `count`, ZeroEntries would find these bytes.
            std::memset(&entry, 0xAB, sizeof entry);
            continue;
        }
        entry.number = i + 1;
        for (int j = 0; j < 21; ++j) {
            // Each entry starts one step further in the pattern, so entry 3 begins with the zero
            // byte. Code that handled an answer as a C string would cut it short there.
            const char pattern[] = {'A', '\'', '\\', '\0', '"', '\n', '\x1a', 'z'};
            entry.answer[j] = pattern[(i + j) % 8];
        }
        // Points run from -1 to 3, so a negative value has to survive as well.
        entry.points = (i % 5) - 1;
    }
    return paper;
}

// Compares the half-open range [from, to) as raw bytes, which includes what follows a zero byte
// inside an answer. With from equal to to, nothing is compared and the result is true, as the case
// of no questions needs.
bool SameEntries(const st_PaperTestAnswerScore& a, const st_PaperTestAnswerScore& b, int from,
                 int to) {
    return std::memcmp(&a.answer_score[from], &b.answer_score[from],
                       static_cast<size_t>(to - from) * sizeof(st_AnswerScore)) == 0;
}

// `from` may equal PAPER_TEST_MAX_QUESTIONS: the size is then 0, no byte is read and a full table
// passes.
bool ZeroEntries(const st_PaperTestAnswerScore& paper, int from) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&paper.answer_score[from]);
    size_t size = static_cast<size_t>(PAPER_TEST_MAX_QUESTIONS - from) * sizeof(st_AnswerScore);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Runs with no entries, with a few and with a full table, and reads each paper back by id, by name
// and finally from the list of all papers.
TEST(MaterialTest, PaperTestStoresItsEntriesByteForByte) {
    Rollbook* store = Store();
    for (int count : {0, 3, PAPER_TEST_MAX_QUESTIONS}) {
        st_PaperTestAnswerScore paper = PaperTest("Unit test " + std::to_string(count), count);
        ASSERT_EQ(store->AddPaperTest(paper), DB_SUCCESS) << ErrInfo();
        // Each entry takes 29 bytes, so 3 entries give 87 and none gives 0. The empty case must
        // hold an empty value and not null, whose LENGTH would be null.
        EXPECT_EQ(Scalar("SELECT LENGTH(answer_score) FROM PAPER_TEST_ANSWER_SCORE WHERE id = " +
                         Quote(paper.id)),
                  std::to_string(29 * count));

        // Only the key is copied, so every other field checked below must have come from the
        // store.
        st_PaperTestAnswerScore read{};
        std::memcpy(read.id, paper.id, sizeof read.id);
        ASSERT_EQ(store->QueryPaperTestById(read), DB_SUCCESS);
        EXPECT_EQ(S(read.test_name), S(paper.test_name));
        EXPECT_EQ(read.score_type, 2);
        EXPECT_EQ(read.time, 45);
        EXPECT_EQ(read.question_number, count);
        EXPECT_EQ(read.total_score, 100);
        EXPECT_TRUE(SameEntries(read, paper, 0, count)) << count;
        EXPECT_TRUE(ZeroEntries(read, count)) << count;

        st_PaperTestAnswerScore byName{};
        Set(byName.test_name, S(paper.test_name));
        ASSERT_EQ(store->QueryPaperTestByName(byName), DB_SUCCESS);
        EXPECT_STREQ(byName.id, paper.id);
        EXPECT_TRUE(SameEntries(byName, paper, 0, count));
    }
    std::list<st_PaperTestAnswerScore> papers;
    ASSERT_EQ(store->GetPaperTestInfo(papers), DB_SUCCESS);
    // The list can hold papers of other tests too, so the full one is looked up by name; its name
    // ends in the table size, 200.
    auto full = std::find_if(papers.begin(), papers.end(),
                             [](const auto& p) { return S(p.test_name) == "Unit test 200"; });
    ASSERT_NE(full, papers.end());
    EXPECT_TRUE(SameEntries(*full, PaperTest("Unit test 200", 200), 0, 200));
}

TEST(MaterialTest, PaperTestCountOutsideItsTableIsRefused) {
    Rollbook* store = Store();
    std::string before = Scalar("SELECT COUNT(*) FROM PAPER_TEST_ANSWER_SCORE");
    // The values lie just below and just above the allowed range, and far beyond it: 1 << 30
    // entries of 29 bytes would not fit in a 32-bit size, so the count itself has to be checked.
    for (int count : {-1, PAPER_TEST_MAX_QUESTIONS + 1, 1 << 30}) {
        st_PaperTestAnswerScore paper = PaperTest("refused", 3);
        paper.question_number = count;
        EXPECT_EQ(store->AddPaperTest(paper), DB_MISSING_ARGUMENT) << count;
        EXPECT_STREQ(paper.id, "");  // nothing changed, not even the key
        // With a key set, the refusal can only come from the count; an empty key would give the
        // same error code and hide a missing check.
        Set(paper.id, "some-id");
        EXPECT_EQ(store->ModifyPaperTest(paper), DB_MISSING_ARGUMENT) << count;
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PAPER_TEST_ANSWER_SCORE"), before);
}

TEST(MaterialTest, PaperTestReadsOnlyWhatIsStored) {
    Rollbook* store = Store();
    st_PaperTestAnswerScore paper = PaperTest("short table", 3);
    ASSERT_EQ(store->AddPaperTest(paper), DB_SUCCESS);
    std::string key = Quote(paper.id);

    // More questions than stored entries: the rest read back as zeros.
    ASSERT_EQ(Exec("UPDATE PAPER_TEST_ANSWER_SCORE SET question_number = 5 WHERE id = " + key),
              DB_SUCCESS);
    st_PaperTestAnswerScore read{};
    std::memcpy(read.id, paper.id, sizeof read.id);
    ASSERT_EQ(store->QueryPaperTestById(read), DB_SUCCESS);
    EXPECT_EQ(read.question_number, 5);
    EXPECT_TRUE(SameEntries(read, paper, 0, 3));
    EXPECT_TRUE(ZeroEntries(read, 3));

    // A count beyond the table, written by another program, is kept within it.
    ASSERT_EQ(Exec("UPDATE PAPER_TEST_ANSWER_SCORE SET question_number = 5000 WHERE id = " + key),
              DB_SUCCESS);
    ASSERT_EQ(store->QueryPaperTestById(read), DB_SUCCESS);
    // The stored 5000 comes back as 200, so a caller that loops up to question_number stays inside
    // the array.
    EXPECT_EQ(read.question_number, PAPER_TEST_MAX_QUESTIONS);
    EXPECT_TRUE(SameEntries(read, paper, 0, 3));
    EXPECT_TRUE(ZeroEntries(read, 3));
}

TEST(MaterialTest, PaperTestModifyAndDelete) {
    Rollbook* store = Store();
    st_PaperTestAnswerScore ghost = PaperTest("ghost", 2);
    Set(ghost.id, "no-such-paper");
    std::string before = Scalar("SELECT COUNT(*) FROM PAPER_TEST_ANSWER_SCORE");
    // Modifying an unknown key reports success but must not insert a row, which the unchanged
    // count confirms.
    EXPECT_EQ(store->ModifyPaperTest(ghost), DB_SUCCESS);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM PAPER_TEST_ANSWER_SCORE"), before);

    st_PaperTestAnswerScore paper = PaperTest("to modify", 4);
    ASSERT_EQ(store->AddPaperTest(paper), DB_SUCCESS);
    // The new version has fewer entries than the stored one (2 after 4), so the check for zeros
    // from entry 2 on shows that the old tail is gone.
    st_PaperTestAnswerScore changed = PaperTest("modified", 2);
    std::memcpy(changed.id, paper.id, sizeof changed.id);
    ASSERT_EQ(store->ModifyPaperTest(changed), DB_SUCCESS);
    st_PaperTestAnswerScore read{};
    std::memcpy(read.id, paper.id, sizeof read.id);
    ASSERT_EQ(store->QueryPaperTestById(read), DB_SUCCESS);
    EXPECT_STREQ(read.test_name, "modified");
    EXPECT_EQ(read.question_number, 2);
    EXPECT_TRUE(SameEntries(read, changed, 0, 2));
    EXPECT_TRUE(ZeroEntries(read, 2));

    EXPECT_EQ(store->DeletePaperTest(nullptr), DB_MISSING_ARGUMENT);
    EXPECT_EQ(store->DeletePaperTest(paper.id), DB_SUCCESS);
    EXPECT_EQ(store->DeletePaperTest(paper.id), DB_NOTHING_AFFECTED);
    // `read` still carries the key of the deleted paper, so this is a valid request for a missing
    // row; the blank record below is refused instead.
    EXPECT_EQ(store->QueryPaperTestById(read), DB_NO_ROW);
    st_PaperTestAnswerScore noKey{};
    EXPECT_EQ(store->QueryPaperTestById(noKey), DB_MISSING_ARGUMENT);
    EXPECT_EQ(store->QueryPaperTestByName(noKey), DB_MISSING_ARGUMENT);
}

}  // namespace
