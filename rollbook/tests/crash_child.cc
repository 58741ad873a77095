// The child of the crash test: a classroom session that runs until it is
// killed, keeping a journal of what the store confirmed; and the check, at
// the next start, that everything the journal holds survived.
//
//   rollbook_crash_child create HOME
//   rollbook_crash_child session HOME JOURNAL SEED   check, then work until killed
//   rollbook_crash_child verify HOME JOURNAL         check only
//   rollbook_crash_child ddl HOME                    statements that make data
//                                                    files, then a kill
//   rollbook_crash_child oldkeys HOME                results and attendance keyed
//                                                    by their ids alone, as in
//                                                    older stores (with padding
//                                                    entries of a class of their
//                                                    own, so that re-keying
//                                                    them takes a while)
//
// The journal is a text file of lines, each written with one write(2), so a
// kill never leaves half a line that counts:
//   I key value...   about to change `key`; once done it holds the last value,
//                    the values before it are states a kill may leave midway
//   D                the change announced by the last I returned 200
//   S key value      a change whose key was only known once it returned 200
//   K key value      found at a start: what `key` holds from now on
//   V ok | V fail ...  the result of the check at a start
//   F ...            an operation failed unexpectedly (the child exits 4)
// A key names one observable fact: "s:ID" a student (name,row,col or "-"),
// "L" the set of levels, "r:TEST" the count pair of a test's results, "a:DATE"
// the class's attendance count pair on a day, "p:ID" a paper test.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rollbook/Rollbook.h"
#include "rollbook/StoreSetup.h"
#include "vault/EmbeddedDB.h"

namespace {

constexpr const char* kClass = "crash-c";
constexpr const char* kCourse = "maths";

// Copies at most N - 1 bytes and zeroes the rest, so the field ends in a NUL whatever the length:
// "abcdef" in a char[4] becomes "abc". Since a long value is cut, code that journals a name reads
// it back from the field rather than from the string passed in.
template <std::size_t N>
void Set(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), std::min(value.size(), N - 1));
}

// Turns the store's last error into a string, with a null pointer giving "" so that callers can
// append it to a journal line without a test.
std::string ErrText() {
    char* text = nullptr;
    Rollbook::GetInstance()->GetErrInfo(text);
    return text == nullptr ? "" : text;
}

class Journal {
  public:
    // An open that fails is not reported here: the negative descriptor makes the first Line() end
    // the process with code 6. O_APPEND puts new lines after those of earlier runs, which Verify()
    // needs in order to replay the whole history.
    explicit Journal(const std::string& path)
        : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
    void Line(const std::string& line) {
        std::string text = line + "\n";
        // A short write counts as a failure too, because a change whose line is incomplete could
        // not be judged at the next start. _Exit ends the process without running static
        // destructors or atexit handlers.
        if (fd_ < 0 || write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::_Exit(6);
        }
    }

  private:
    int fd_;
};

// Null until main sets it for session and verify. Failed() uses it without a test, so the create,
// ddl and oldkeys modes must not call Check() or anything built on it, such as Students() or
// Observe().
Journal* journal = nullptr;

// Ends the process without a D line, so a change announced just before stays open in the journal
// and the next check accepts either its old or its new state.
[[noreturn]] void Failed(const std::string& what, int code) {
    journal->Line("F " + what + " gave " + std::to_string(code) + ": " + ErrText());
    std::_Exit(4);
}

// Treats 200 as the one success code. A caller for which another code is a normal answer has to
// handle it first, as Observe() does with 202 for a paper test.
void Check(const std::string& what, int code) {
    if (code != 200) {
        Failed(what, code);
    }
}

// What the store holds now, by key.
std::map<std::string, std::string> Students() {
    std::list<st_StudentInfo> list;
    Check("GetStudentsInfo", Rollbook::GetInstance()->GetStudentsInfo(list, kClass));
    std::map<std::string, std::string> found;
    for (const st_StudentInfo& s : list) {
        found["s:" + std::string(s.student_id)] = std::string(s.student_name) + "," +
                                                  std::to_string(s.row_num) + "," +
                                                  std::to_string(s.col_num);
    }
    return found;
}

// Builds one string for the whole set, such as "A:90:100|B:80:89". Sorting makes it independent of
// the order the store returns, so it can be compared byte for byte with what Session() announces;
// both sides must keep the same format and order.
std::string Levels() {
    std::list<st_Level> list;
    Check("GetLevelsInfo", Rollbook::GetInstance()->GetLevelsInfo(list));
    std::vector<std::string> names;
    for (const st_Level& l : list) {
        names.push_back(std::string(l.level_name) + ":" + std::to_string(l.lower_bound) + ":" +
                        std::to_string(l.upper_bound));
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) {
        all += (all.empty() ? "" : "|") + n;
    }
    return all;
}

// Reads the current value of one key in exactly the text form that Session() journals, since
// Verify() compares the two as strings. A query that fails ends the process through Check()
// instead of returning a value.
std::string Observe(const std::string& key) {
    Rollbook* store = Rollbook::GetInstance();
    if (key == "L") {
        return Levels();
    }
    // Drops the letter and the colon: "r:17" leaves "17" as the id. The key "L" has no such
    // prefix, which is why it is handled before this line.
    std::string id = key.substr(2);
    switch (key[0]) {
        case 's': {
            auto students = Students();
            auto it = students.find(key);
            return it == students.end() ? "-" : it->second;
        }
        case 'r': {
            // The range covers every four-digit year, so the pair depends on the test and not on
            // the day. Results of 1 come first, the same order as right/wrong in Session().
            st_TestResultFrequency f{};
            Check("QueryTestResultByTestId",
                  store->QueryTestResultByTestId(id.c_str(), kClass, kCourse, "0000-01-01",
                                                 "9999-12-31", f));
            return std::to_string(f.result_1_count) + "/" + std::to_string(f.result_0_count);
        }
        case 'a': {
            st_AttendanceFrequency f{};
            Check("QueryClassAttendanceInfo",
                  store->QueryClassAttendanceInfo(kClass, "", id.c_str(), id.c_str(), f));
            return std::to_string(f.status_1_count) + "/" + std::to_string(f.status_0_count);
        }
        case 'p': {
            st_PaperTestAnswerScore paper{};
            Set(paper.id, id);
            int code = store->QueryPaperTestById(paper);
            if (code == 202) {
                return "-";
            }
            Check("QueryPaperTestById", code);
            return std::string(paper.test_name) + "," + std::to_string(paper.question_number);
        }
    }
    return "?";
}

// The value a key holds before anything was done to it.
std::string Nothing(const std::string& key) {
    if (key == "L") {
        return "";
    }
    return key[0] == 'r' || key[0] == 'a' ? "0/0" : "-";
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) {
        parts.push_back(part);
    }
    if (text.empty() || text.back() == by) {
        parts.emplace_back();  // "" is one empty value, "a;" ends with one
    }
    return parts;
}

// Checks the store against the journal; on success records what an
// interrupted change left, so that later checks expect it.
bool Verify(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> expected;
    struct Pending {
        std::string key;
        std::vector<std::string> values;
    };
    std::optional<Pending> pending;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) {
            break;  // no newline: not a whole line
        }
        if (line.size() < 1) {
            continue;
        }
        // Cuts the type letter and one space, then splits at the first space alone, so a value may
        // itself contain spaces. "I L " gives key "L" and an empty value, which means no levels.
        std::string rest = line.size() > 2 ? line.substr(2) : "";
        size_t space = rest.find(' ');
        std::string key = rest.substr(0, space);
        std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
        switch (line[0]) {
            case 'I':
                pending = Pending{key, Split(value, ';')};
                break;
            case 'D':
                if (pending) {
                    // The last value in the list is the finished state. After "I L
                    // ;A:90:100;A:90:100|B:80:89" and a D, the set must hold both levels; the
                    // empty set and the single level were acceptable only while the change was
                    // open.
                    expected[pending->key] = pending->values.back();
                    pending.reset();
                }
                break;
            case 'S':
            case 'K':
                expected[key] = value;
                break;
            default:
                break;
        }
    }
    std::vector<std::string> faults;
    for (const auto& [key, value] : expected) {
        // The confirmed value of this key may rightly have been replaced by the interrupted
        // change, so it is left to the looser test below.
        if (pending && pending->key == key) {
            continue;
        }
        std::string seen = Observe(key);
        if (seen != value) {
            faults.push_back(key + " holds '" + seen + "', expected '" + value + "'");
        }
    }
    if (pending) {
        std::string seen = Observe(pending->key);
        auto known = expected.find(pending->key);
        std::string before = known == expected.end() ? Nothing(pending->key) : known->second;
        // Accepts the state before the change or any announced one. With "3/1" confirmed and "4/1"
        // announced, a store holding "3/1" or "4/1" passes, while "5/1" or "2/1" is a fault.
        bool allowed = seen == before || std::find(pending->values.begin(), pending->values.end(),
                                                   seen) != pending->values.end();
        if (!allowed) {
            faults.push_back(pending->key + " holds '" + seen +
                             "' after an interrupted change from '" + before + "'");
        }
    }
    // All faults go on a single line, and no K line is written on this path, so a failed check
    // does not turn the faulty state into the expected one.
    if (!faults.empty()) {
        std::string all;
        for (const std::string& f : faults) {
            all += " [" + f + "]";
        }
        journal->Line("V fail" + all);
        return false;
    }
    if (pending) {
        journal->Line("K " + pending->key + " " + Observe(pending->key));
    }
    // Students that a change added just before a kill are known from now on.
    for (const auto& [key, value] : Students()) {
        if (!expected.count(key)) {
            journal->Line("K " + key + " " + value);
        }
    }
    // At the first check of a new journal this records the levels the store already has. Otherwise
    // Nothing() would supply an empty set as the state before the first change, and a kill before
    // that change took effect would look like a fault.
    if (!expected.count("L")) {
        journal->Line("K L " + Levels());
    }
    // Written after the K lines. A kill before it does no harm, as each K line already written
    // states what the store holds.
    journal->Line("V ok");
    return true;
}

// Changes the working directory before Init(), so relative paths used later are resolved against
// HOME. Callers test for 200 alone, and a directory that cannot be entered therefore counts as a
// failed start.
int Open(const std::string& home) {
    if (chdir(home.c_str()) != 0) {
        return 201;
    }
    return Rollbook::GetInstance()->Init();
}

// One classroom session, until the process is killed.
[[noreturn]] void Session(unsigned seed) {
    Rollbook* store = Rollbook::GetInstance();
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    const std::string tag = "k" + std::to_string(seed);
    // A day of this session's own, so that its attendance counts start at 0.
    char day[16];
    // Spreads seeds over 12 months of 25 days, so that every date is valid. Seed 310 gives year
    // 2024 + 1, month 1 + 10 / 25 = 1 and day 1 + 10 = 11, thus 2025-01-11. Dates repeat after 300
    // * 7000 seeds. Sessions on one store need different seeds, as a reused day would already have
    // counts while the model starts at 0.
    std::snprintf(day, sizeof day, "%04u-%02u-%02u", 2024 + seed / 300 % 7000, 1 + seed % 300 / 25,
                  1 + seed % 25);
    // Starts from the store, not from the journal. Verify() has just made sure that each of these
    // students and the levels have a line in the journal, so every later change has a known state
    // before it.
    std::map<std::string, std::string> students = Students();
    std::string levels = Levels();
    int attendance1 = 0, attendance0 = 0;
    // Must equal what RecovelLevel() creates, in the order it adds them, and be in sorted order,
    // because the growing prefixes are compared with the sorted text from Levels().
    const std::string defaults[] = {"A:90:100", "B:80:89", "C:70:79", "D:60:69", "E:0:59"};

    // Has to run before the store call. If the process died after the change but before its
    // announcement, the next check would see a value that it has no reason to accept.
    auto announce = [&](const std::string& key, const std::string& values) {
        journal->Line("I " + key + " " + values);
    };
    auto done = [&] { journal->Line("D"); };

    for (int step = 0;; ++step) {
        // The first step empties the levels for an even seed and restores the defaults for an odd
        // one, so even a session killed early exercises one of these. Later steps draw from 0 to
        // 9, and a 2 that loses its 50 percent draw falls through to the roster branch.
        int op = step == 0 ? (seed % 2 == 0 ? 0 : 1) : static_cast<int>(random() % 10);
        if (op == 0) {  // empty the levels
            announce("L", "");
            Check("ClearLevel", store->ClearLevel());
            done();
            levels.clear();
        } else if (op == 1) {  // back to the default levels, one add at a time
            // Lists every state a kill may leave while the levels are rebuilt. The leading ";"
            // yields an empty first value for the moment after the old levels are gone, followed
            // by A, then A|B, up to all five.
            std::string states = "";
            std::string prefix;
            for (const std::string& d : defaults) {
                prefix += (prefix.empty() ? "" : "|") + d;
                states += ";" + prefix;
            }
            announce("L", states);
            Check("RecovelLevel", store->RecovelLevel());
            done();
            levels = prefix;
        } else if (op == 2 && chance(50)) {  // a level of the teacher's own
            // The name combines the seed's digits with the step, for example "X12-7", so it does
            // not repeat within a session or between sessions with different seeds.
            st_Level level{};
            Set(level.level_name, "X" + tag.substr(1) + "-" + std::to_string(step));
            level.lower_bound = 1;
            level.upper_bound = 2;
            std::vector<std::string> all = Split(levels, '|');
            // Split("") returns one empty string, so when there are no levels it has to be
            // removed, or the joined text would start with a stray "|".
            all.erase(std::remove(all.begin(), all.end(), std::string()), all.end());
            all.push_back(std::string(level.level_name) + ":1:2");
            std::sort(all.begin(), all.end());
            std::string after;
            for (const std::string& a : all) {
                after += (after.empty() ? "" : "|") + a;
            }
            announce("L", after);
            Check("AddLevel", store->AddLevel(level));
            done();
            levels = after;
        } else if (op <= 3) {  // the roster: a new student, or a change to one
            if (students.empty() || chance(40)) {
                st_StudentInfo s{};
                Set(s.student_name, tag + "n" + std::to_string(step));
                Set(s.class_id, kClass);
                Set(s.student_number, std::to_string(step));
                Check("AddStudent", store->AddStudent(s));
                std::string key = "s:" + std::string(s.student_id);
                students[key] = std::string(s.student_name) + ",0,0";
                journal->Line("S " + key + " " + students[key]);
                continue;
            }
            auto it = students.begin();
            std::advance(it, random() % students.size());
            std::string id = it->first.substr(2);
            // Yields name, row and column, which holds as long as names contain no comma. The
            // names made here do not.
            std::vector<std::string> fields = Split(it->second, ',');
            int what = static_cast<int>(random() % 3);
            if (what == 0) {
                int row = static_cast<int>(random() % 8), col = static_cast<int>(random() % 8);
                std::string after =
                    fields[0] + "," + std::to_string(row) + "," + std::to_string(col);
                announce(it->first, after);
                Check("UpdateStudentSeat", store->UpdateStudentSeat(id.c_str(), row, col));
                done();
                it->second = after;
            } else if (what == 1) {
                st_StudentInfo s{};
                Set(s.student_id, id);
                Set(s.class_id, kClass);
                Set(s.student_name, tag + "m" + std::to_string(step));
                // The record passed to ModifyStudent() carries the seat as well, so the old one is
                // copied in; the announced value expects the name alone to change.
                s.row_num = std::atoi(fields[1].c_str());
                s.col_num = std::atoi(fields[2].c_str());
                std::string after = std::string(s.student_name) + "," + fields[1] + "," + fields[2];
                announce(it->first, after);
                Check("ModifyStudent", store->ModifyStudent(s));
                done();
                it->second = after;
            } else {
                announce(it->first, "-");
                Check("DeleteStudent", store->DeleteStudent(id.c_str()));
                done();
                students.erase(it);
            }
        } else if (op <= 6) {  // a test put to the class, and the class's answers
            st_Test test{};
            test.content = "question " + std::to_string(step);
            test.option_count = 4;
            Set(test.model_answer, "B");
            test.score = 5;
            // The id is read from the struct after the call. The new test gets no line of its own:
            // its key appears with the first answer, and until then its count pair is "0/0".
            Check("AddTest", store->AddTest(test));
            std::string testId = test.test_id;
            std::string key = "r:" + testId;
            int right = 0, wrong = 0;
            int answers = 5 + static_cast<int>(random() % 20);
            for (int i = 0; i < answers; ++i) {
                st_TestResult r{};
                Set(r.test_id, testId);
                Set(r.class_id, kClass);
                Set(r.course_id, kCourse);
                Set(r.student_id, "st" + std::to_string(i));
                r.result = chance(70) ? 1 : 0;
                Set(r.student_answer, r.result ? "B" : "C");
                Set(r.test_date, day);
                // Moves exactly one of the two counts. From 3 right and 1 wrong, a result of 1
                // gives "4/1" and a result of 0 gives "3/2". Each answer is announced separately,
                // so a kill can leave at most one of them in doubt.
                int nr = right + r.result, nw = wrong + 1 - r.result;
                announce(key, std::to_string(nr) + "/" + std::to_string(nw));
                Check("SaveTestResultInfo", store->SaveTestResultInfo(r));
                done();
                right = nr;
                wrong = nw;
            }
            if (chance(50)) {  // the teacher corrects one answer
                std::list<st_TestResult> list;
                Check("QueryClassTestResultDetailInfo",
                      store->QueryClassTestResultDetailInfo(kClass, kCourse, day, day, list));
                // The day's list also holds answers to this session's other tests, hence the
                // comparison by id. The first match is flipped, so 12/4 becomes 11/5 or 13/3, and
                // the loop stops there because the model allows for one correction.
                for (st_TestResult& r : list) {
                    if (testId == r.test_id) {
                        r.result = 1 - r.result;
                        int nr = right + (r.result ? 1 : -1), nw = wrong + (r.result ? -1 : 1);
                        announce(key, std::to_string(nr) + "/" + std::to_string(nw));
                        Check("ModifyTestResultInfo", store->ModifyTestResultInfo(r));
                        done();
                        break;
                    }
                }
            }
        } else if (op <= 8) {  // attendance of the day, sometimes corrected
            std::string key = std::string("a:") + day;
            if (attendance1 + attendance0 > 0 && chance(30)) {
                std::list<st_Attendances> list;
                Check("QueryClassAttendanceDetailInfo",
                      store->QueryClassAttendanceDetailInfo(kClass, "", day, day, list));
                // The list cannot be empty here: the counts are above zero only after this session
                // has saved attendance for this day and class.
                st_Attendances a = list.front();
                a.status = 1 - a.status;
                int n1 = attendance1 + (a.status ? 1 : -1), n0 = attendance0 + (a.status ? -1 : 1);
                announce(key, std::to_string(n1) + "/" + std::to_string(n0));
                Check("ModifyAttendanceInfo", store->ModifyAttendanceInfo(a));
                done();
                attendance1 = n1;
                attendance0 = n0;
                continue;
            }
            st_Attendances a{};
            // The counts follow saves, not students. Steps 3 and 43 both use "st3", and each adds
            // one to the expected pair.
            Set(a.student_id, "st" + std::to_string(step % 40));
            Set(a.class_id, kClass);
            Set(a.course_id, kCourse);
            Set(a.attending_date, day);
            Set(a.attending_time, "08:00:00");
            a.status = chance(90) ? 1 : 0;
            int n1 = attendance1 + a.status, n0 = attendance0 + 1 - a.status;
            announce(key, std::to_string(n1) + "/" + std::to_string(n0));
            Check("SaveAttendanceInfo", store->SaveAttendanceInfo(a));
            done();
            attendance1 = n1;
            attendance0 = n0;
        } else {  // a paper test
            st_PaperTestAnswerScore paper{};
            Set(paper.test_name, tag + "p" + std::to_string(step));
            paper.question_number = 1 + static_cast<int>(random() % 30);
            // Question numbers start at 1 while the array starts at 0. The count is between 1 and
            // 30, so raising the limit requires answer_score to have room for it.
            for (int i = 0; i < paper.question_number; ++i) {
                paper.answer_score[i].number = i + 1;
                paper.answer_score[i].points = 2;
            }
            Check("AddPaperTest", store->AddPaperTest(paper));
            // The id comes from AddPaperTest(), so this is an S line written afterwards. Its value
            // must match what Observe() builds for a "p:" key, the name and the question count.
            journal->Line("S p:" + std::string(paper.id) + " " + paper.test_name + "," +
                          std::to_string(paper.question_number));
        }
    }
}

}  // namespace

// Exit codes tell the parent which stage ended the run: 1 the store could not be created, 2 wrong
// usage, 3 the store did not start, 4 an operation or statement failed, 5 the check found faults,
// 6 the journal could not be written. A session has no normal end, so it stops by a signal or with
// one of these codes.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "create") == 0) {
        std::string error;
        if (!rollbook::CreateStore(argv[2], false, error)) {
            std::fprintf(stderr, "create: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "ddl") == 0) {
        if (Open(argv[2]) != 200) {
            return 3;
        }
        EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        if (!db->Init() || !db->Connect()) {
            return 3;
        }
        // Creating, copying, truncating and optimizing InnoDB tables replaces whole data files,
        // not just rows in them. The statements run in this order because the second and third
        // need the probe table. LEVELS is emptied without any journal line.
        for (const char* statement : {"CREATE TABLE crash_probe (k INT PRIMARY KEY) ENGINE=InnoDB",
                                      "ALTER TABLE crash_probe ADD COLUMN v INT, ALGORITHM=COPY",
                                      "TRUNCATE TABLE crash_probe", "TRUNCATE TABLE LEVELS",
                                      "OPTIMIZE TABLE TEST_RESULTS"}) {
            if (db->Execute(statement, StatementKind::Other) != 200) {
                std::fprintf(stderr, "%s failed\n", statement);
                return 4;
            }
        }
        // Kills the process directly after the last statement, so the database gets no orderly
        // shutdown and the next start has to recover.
        raise(SIGKILL);
    }
    if (argc == 3 && std::strcmp(argv[1], "oldkeys") == 0) {
        if (Open(argv[2]) != 200) {
            return 3;
        }
        EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        if (!db->Init() || !db->Connect()) {
            return 3;
        }
        std::vector<std::string> statements;
        // Padding is added only if none is there yet, since a second run would insert the same ids
        // again.
        if (db->Execute("SELECT 1 FROM TEST_RESULTS WHERE class_id = 'pad-c' LIMIT 1",
                        StatementKind::Select) == 200 &&
            db->GetRowCount() == 0) {
            // Makes 20 * 1000 = 20,000 rows with consecutive ids: batch 3, row 7 becomes
            // "pad3007". The multi-row inserts are queued before the key changes, so the old-style
            // primary key is built over the padding as well.
            for (int batch = 0; batch < 20; ++batch) {
                std::string insert =
                    "INSERT INTO TEST_RESULTS (test_result_id, test_id, class_id, test_date) "
                    "VALUES ";
                for (int i = 0; i < 1000; ++i) {
                    insert += (i ? ",('pad" : "('pad") + std::to_string(batch * 1000 + i) +
                              "', 'pad', 'pad-c', '2000-01-01')";
                }
                statements.push_back(insert);
            }
        }
        // Drops the unique index on the id in the same statement that makes the id the primary
        // key. It fails if that index does not exist, and the mode then ends with code 4.
        statements.push_back(
            "ALTER TABLE TEST_RESULTS DROP INDEX uq_results_id, DROP PRIMARY KEY, "
            "ADD PRIMARY KEY (test_result_id)");
        statements.push_back(
            "ALTER TABLE ATTENDANCES DROP INDEX uq_attendances_id, DROP PRIMARY KEY, "
            "ADD PRIMARY KEY (attending_id)");
        for (const std::string& statement : statements) {
            if (db->Execute(statement.c_str(), StatementKind::Other) != 200) {
                // Prints the first 80 characters, as a padding insert holds a thousand rows.
                std::fprintf(stderr, "%.80s failed\n", statement.c_str());
                return 4;
            }
            db->Commit();
        }
        return 0;
    }
    bool session = argc == 5 && std::strcmp(argv[1], "session") == 0;
    bool verify = argc == 4 && std::strcmp(argv[1], "verify") == 0;
    if (!session && !verify) {
        std::fprintf(stderr,
                     "usage: %s create HOME | session HOME JOURNAL SEED | verify HOME JOURNAL\n",
                     argv[0]);
        return 2;
    }
    // Opened before Open() changes the directory, while Verify() opens the same argument
    // afterwards. JOURNAL therefore has to be an absolute path unless HOME is already the current
    // directory.
    static Journal log(argv[3]);
    journal = &log;
    int code = Open(argv[2]);
    if (code != 200) {
        // Records a failed start as a failed check, so the journal itself shows that the store did
        // not come back after the kill.
        journal->Line("V fail Init gave " + std::to_string(code) + ": " + ErrText());
        return 3;
    }
    if (!Verify(argv[3])) {
        return 5;
    }
    if (verify) {
        return 0;
    }
    Session(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
}
