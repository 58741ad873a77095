// rollbook: looks into the classroom store of an installation folder.
//
// Lists classes, a class's students, tests, results and attendance, prints
// the statistics counts, exports every table as CSV, and makes or loads a
// backup of the whole store. Every read goes through the store's own
// operations (rollbook/Rollbook.h, rollbook/StoreTools.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "rollbook/Rollbook.h"
#include "rollbook/StoreTools.h"

namespace {

// Turns one command line into one operation on the store and a printed answer. main checks the
// words and options against a table of what each command takes, gathers them in a Request, makes
// the paths absolute, and only then enters the installation folder and opens the store. Run picks
// the branch for the command, calls the store, and collects the rows in a Table, which prints them
// as columns or CSV once they are complete. The order matters: relative paths must be resolved
// before the folder changes, and Run needs an open store. Run returns its status instead of
// exiting, so that main can close the store afterwards.
const cli::Option kOptions[] = {
    {"home", 0, "DIR", "installation folder of the store (default: the current folder)"},
    {"class", 0, "ID", "the class (class_id)"},
    {"student", 0, "ID", "stats: the student (student_id)"},
    {"test", 0, "ID", "stats: the test (test_id), within --class"},
    {"course", 0, "ID", "only this course (course_id); default every course"},
    {"from", 0, "DATE", "first day, YYYY-MM-DD (default: no limit)"},
    {"to", 0, "DATE", "last day, YYYY-MM-DD (default: no limit)"},
    {"csv", 0, nullptr, "print CSV (header row, RFC 4180 quoting) instead of columns"},
    {"out", 0, "PATH", "export: the folder; backup: the file"},
};

// This text is written by hand and checks nothing. Which options go with which command is decided
// by kAllowed and the tests in main, so a new command or option has to be changed there as well.
const cli::Program kProgram{
    "rollbook", "[--home DIR] COMMAND [options]",
    "Looks into the classroom store that rollbook-initdb made under DIR. Commands:\n"
    "  classes                          every class\n"
    "  students   --class ID            the students of a class (with their keypads)\n"
    "  tests      --class ID            the tests the class has answered\n"
    "  results    --class ID [--from D] [--to D] [--course ID]\n"
    "  attendance --class ID [--from D] [--to D] [--course ID]\n"
    "  stats      --student ID | --class ID [--test ID] [--from D] [--to D] [--course ID]\n"
    "                                   counts of results right (1) and wrong (0), and\n"
    "                                   of attendance present (1) and absent (0)\n"
    "  export     --out FOLDER          one CSV file per table (UTF-8, header row)\n"
    "  backup     --out FILE            the whole store, read in one snapshot\n"
    "  restore    FILE                  replaces the store's content with a backup\n"
    "The store is opened by this process alone: a program using it (keypad-monitor\n"
    "--store) must have ended.",
    kOptions, "Exit status: 0 done, 1 the store or a file failed, 2 a usage error."};

// These two stand in for a missing --from or --to, so the store's queries get two bounds and need
// no separate form without dates. They have the YYYY-MM-DD shape that IsDate demands, and a day
// with a four-digit year from 0000 to 9999 lies between them.
constexpr const char* kFirstDay = "0000-01-01";
constexpr const char* kLastDay = "9999-12-31";

// Returns 1 so that a caller can write return Fail(...) and end with the status for a failed store
// or file. The message goes to stderr, which keeps it out of CSV sent to a file or pipe.
int Fail(const std::string& message) {
    std::fprintf(stderr, "rollbook: %s\n", message.c_str());
    return 1;
}

// The store's own words for a failed operation.
std::string StoreError(int code) {
    char* text = nullptr;
    Rollbook::GetInstance()->GetErrInfo(text);
    // A null or empty text is replaced, so the message does not end in a bare colon. The null test
    // has to come first, because the second test reads through the pointer.
    std::string why = text != nullptr && *text != '\0' ? text : "no further detail";
    return "the store answered " + std::to_string(code) + ": " + why;
}

// Tests the shape, not the calendar: ten characters, dashes at positions 4 and 7, digits
// elsewhere. So 2024-05-01 passes and 2024-5-1 fails on its length.
bool IsDate(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') {
        return false;
    }
    // These are the positions of the digits, the two dashes left out. The length test above makes
    // all of these indexes valid.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Display width of a UTF-8 text: one column per character.
size_t Width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) {
        // UTF-8 continuation bytes have the form 10xxxxxx, and they are the ones not counted. A
        // two-byte letter such as C3 A9 therefore adds 1: C3 counts, A9 does not.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// Quotes a field only when it holds a comma, a quote or a line break; other text passes unchanged.
// Inner quotes are doubled, so a"b becomes "a""b".
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string out = "\"";
    for (char c : s) {
        out += c == '"' ? "\"\"" : std::string(1, c);
    }
    return out + "\"";
}

// Rows printed as aligned columns, or as CSV.
class Table {
  public:
    // The header fixes the number of columns. A row passed to Add must not have more cells than
    // the header, since Print indexes its width list, sized by the header, with the row's cell
    // numbers.
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    void Print(bool csv) const {
        if (csv) {
            // The header is the first entry of All, so it goes through the same quoting as the
            // rows. With no rows, the CSV is the header line alone.
            for (const auto* row : All()) {
                for (size_t i = 0; i < row->size(); ++i) {
                    std::printf("%s%s", i == 0 ? "" : ",", CsvField((*row)[i]).c_str());
                }
                std::printf("\n");
            }
            return;
        }
        // Two passes are needed: a column's width is known only after the header and all rows have
        // been measured.
        std::vector<size_t> widths(header_.size(), 0);
        for (const auto* row : All()) {
            for (size_t i = 0; i < row->size(); ++i) {
                widths[i] = std::max(widths[i], Width((*row)[i]));
            }
        }
        for (const auto* row : All()) {
            std::string line;
            for (size_t i = 0; i < row->size(); ++i) {
                const std::string& cell = (*row)[i];
                if (i + 1 < row->size()) {
                    // The padding is built by hand because printf counts a field width in bytes,
                    // which would misalign names with multi-byte characters. Two blanks separate
                    // the columns: in a column 10 wide, a cell of width 4 is followed by 10 - 4 +
                    // 2 = 8 blanks.
                    line += cell + std::string(widths[i] - Width(cell) + 2, ' ');
                } else {
                    line += cell;
                }
            }
            // When the last cell is empty, the padding of the cell before it would trail the line.
            // For a line of blanks only, find_last_not_of gives npos, npos + 1 wraps to 0, and the
            // whole line is erased.
            line.erase(line.find_last_not_of(' ') + 1);
            std::printf("%s\n", line.c_str());
        }
        if (rows_.empty()) {
            std::printf("(none)\n");
        }
    }

  private:
    // Gives the header and the rows as one sequence, header first, without copying them. The
    // pointers lead into this table, and a later Add may move the rows, so the list is built
    // afresh for each pass and not kept.
    std::vector<const std::vector<std::string>*> All() const {
        std::vector<const std::vector<std::string>*> all{&header_};
        for (const auto& row : rows_) {
            all.push_back(&row);
        }
        return all;
    }
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// What Run needs to know, filled by main after its checks. An empty id means that the option was
// not given, which is why main refuses options with an empty value.
struct Request {
    std::string command;
    std::string classId, studentId, testId, course;
    std::string from = kFirstDay, to = kLastDay;
    bool csv = false;
    std::string out;   // absolute
    std::string file;  // restore: absolute
};

// The students of a class by student_id, for names beside their entries.
std::map<std::string, std::string> NamesOf(const std::string& classId) {
    std::list<st_StudentInfo> students;
    std::map<std::string, std::string> names;
    // A failed query leaves the map empty instead of failing the command. The names are an
    // addition to the entries, and the callers print an empty cell for a student_id they do not
    // find here.
    if (Rollbook::GetInstance()->GetStudentsInfo(students, classId.c_str()) == 200) {
        for (const auto& s : students) {
            names[s.student_id] = s.student_name;
        }
    }
    return names;
}

// Rounds to the nearest whole number in integer arithmetic by adding half the divisor first: 2 of
// 3 gives (200 + 1) / 3 = 67, and 1 of 8 gives (100 + 4) / 8 = 13. With nothing counted there is
// no share, so a dash avoids a division by zero.
std::string Percent(int part, int whole) {
    return whole == 0 ? "-" : std::to_string((part * 100 + whole / 2) / whole) + " %";
}

// Checks that a class exists, so that a mistyped id is not an empty list.
bool ClassExists(const std::string& classId, std::string& error) {
    st_ClassInfo info{};
    // Cuts an id that does not fit the field and keeps the closing zero byte; the length test
    // below deals with such an id.
    std::snprintf(info.class_id, sizeof info.class_id, "%s", classId.c_str());
    const int code = Rollbook::GetInstance()->QueryClassById(info);
    // An id as long as the field or longer was cut above, and the cut text could be the id of
    // another class. It is therefore reported as unknown whatever the query answered.
    if (code == 202 || classId.size() >= sizeof info.class_id) {
        error = "no class " + classId + " in the store (rollbook classes lists them)";
        return false;
    }
    if (code != 200) {
        error = StoreError(code);
        return false;
    }
    return true;
}

// Expects an open store and a Request that main has checked. Each branch makes its calls that can
// end in Fail before it prints, so a failure reported here leaves nothing half printed on stdout.
int Run(const Request& r) {
    Rollbook* store = Rollbook::GetInstance();
    const char* course = r.course.c_str();
    std::string error;
    // Applies to any command given --class, stats included, and comes before the command's own
    // query. For stats with --student the class is empty, so the check is skipped.
    if (!r.classId.empty() && !ClassExists(r.classId, error)) {
        return Fail(error);
    }
    if (r.command == "classes") {
        std::list<st_ClassInfo> classes;
        if (int code = store->GetClassesInfo(classes); code != 200) {
            return Fail(StoreError(code));
        }
        Table t({"class_id", "class_name", "grade_id", "enrollment_date", "students"});
        for (const auto& c : classes) {
            // The student list is fetched for each class only to take its size for the last
            // column.
            std::list<st_StudentInfo> students;
            store->GetStudentsInfo(students, c.class_id);
            t.Add({c.class_id, c.class_name, std::to_string(c.grade_id), c.enrollment_date,
                   std::to_string(students.size())});
        }
        t.Print(r.csv);
    } else if (r.command == "students") {
        std::list<st_StudentInfo> students;
        if (int code = store->GetStudentsInfo(students, r.classId.c_str()); code != 200) {
            return Fail(StoreError(code));
        }
        Table t({"student_id", "student_number", "student_name", "sex", "device_id", "group_id",
                 "row_num", "col_num"});
        for (const auto& s : students) {
            t.Add({s.student_id, s.student_number, s.student_name, std::to_string(s.sex),
                   s.device_id, s.group_id, std::to_string(s.row_num), std::to_string(s.col_num)});
        }
        t.Print(r.csv);
    } else if (r.command == "tests") {
        std::list<st_Test> tests;
        if (int code = rollbook::GetClassTests(r.classId.c_str(), tests); code != 200) {
            return Fail(StoreError(code));
        }
        Table t({"test_id", "content", "model_answer", "option_count", "score", "course_name"});
        for (const auto& test : tests) {
            char score[32];
            // One decimal is enough for the column; std::to_string would print six.
            std::snprintf(score, sizeof score, "%.1f", test.score);
            t.Add({test.test_id, test.content, test.model_answer, std::to_string(test.option_count),
                   score, test.course_name});
        }
        t.Print(r.csv);
    } else if (r.command == "results") {
        std::list<st_TestResult> results;
        if (int code = store->QueryClassTestResultDetailInfo(r.classId.c_str(), course,
                                                             r.from.c_str(), r.to.c_str(), results);
            code != 200) {
            return Fail(StoreError(code));
        }
        // The names are read once, after the main query has succeeded, so each row costs a map
        // lookup and not another query.
        const auto names = NamesOf(r.classId);
        Table t({"test_result_id", "test_id", "course_id", "student_id", "student_name",
                 "student_answer", "using_time", "test_date", "score", "result"});
        for (const auto& x : results) {
            auto name = names.find(x.student_id);
            t.Add({x.test_result_id, x.test_id, x.course_id, x.student_id,
                   name == names.end() ? "" : name->second, x.student_answer, x.using_time,
                   x.test_date, std::to_string(x.score), std::to_string(x.result)});
        }
        t.Print(r.csv);
    } else if (r.command == "attendance") {
        std::list<st_Attendances> entries;
        if (int code = store->QueryClassAttendanceDetailInfo(r.classId.c_str(), course,
                                                             r.from.c_str(), r.to.c_str(), entries);
            code != 200) {
            return Fail(StoreError(code));
        }
        const auto names = NamesOf(r.classId);
        Table t({"attending_id", "student_id", "student_name", "course_id", "attending_date",
                 "attending_time", "status"});
        for (const auto& a : entries) {
            auto name = names.find(a.student_id);
            t.Add({a.attending_id, a.student_id, name == names.end() ? "" : name->second,
                   a.course_id, a.attending_date, a.attending_time, std::to_string(a.status)});
        }
        t.Print(r.csv);
    } else if (r.command == "stats") {
        // Starts from zero because the branch that counts one test over every course increments
        // these fields directly.
        st_TestResultFrequency results{};
        // Stays empty when a single test is counted, and the attendance line is then left out. An
        // engaged value with zero counts would print as a line of zeros instead.
        std::optional<st_AttendanceFrequency> attendance;
        int code = 200;
        // The order of these branches decides what is counted: a student first, then a test within
        // one course, then a test over every course, and last the whole class.
        if (!r.studentId.empty()) {
            code = store->QueryPersonalTestResultInfo(r.studentId.c_str(), course, r.from.c_str(),
                                                      r.to.c_str(), results);
            // The second query runs only if the first succeeded, so code still holds the first
            // failure when it is tested below.
            if (code == 200) {
                attendance.emplace();
                code = store->QueryPersonalAttendanceInfo(
                    r.studentId.c_str(), course, r.from.c_str(), r.to.c_str(), *attendance);
            }
        } else if (!r.testId.empty() && !r.course.empty()) {
            code = store->QueryTestResultByTestId(r.testId.c_str(), r.classId.c_str(), course,
                                                  r.from.c_str(), r.to.c_str(), results);
        } else if (!r.testId.empty()) {
            // The store counts one test per course; over every course the
            // class's results are counted here.
            std::list<st_TestResult> list;
            code = store->QueryClassTestResultDetailInfo(r.classId.c_str(), course, r.from.c_str(),
                                                         r.to.c_str(), list);
            for (const auto& x : list) {
                if (r.testId == x.test_id) {
                    // The conditional picks which counter to increment. A result of 1 goes to the
                    // first, and any other value to the second.
                    ++(x.result == 1 ? results.result_1_count : results.result_0_count);
                }
            }
        } else {
            code = store->QueryClassTestResultInfo(r.classId.c_str(), course, r.from.c_str(),
                                                   r.to.c_str(), results);
            if (code == 200) {
                attendance.emplace();
                code = store->QueryClassAttendanceInfo(r.classId.c_str(), course, r.from.c_str(),
                                                       r.to.c_str(), *attendance);
            }
        }
        // One test serves all the branches above, including the one that counted from a list.
        if (code != 200) {
            return Fail(StoreError(code));
        }
        Table t({"counts", "flag_1", "flag_0", "total", "share_1"});
        const int rTotal = results.result_1_count + results.result_0_count;
        t.Add({"results", std::to_string(results.result_1_count),
               std::to_string(results.result_0_count), std::to_string(rTotal),
               Percent(results.result_1_count, rTotal)});
        if (attendance) {
            const int aTotal = attendance->status_1_count + attendance->status_0_count;
            t.Add({"attendance", std::to_string(attendance->status_1_count),
                   std::to_string(attendance->status_0_count), std::to_string(aTotal),
                   Percent(attendance->status_1_count, aTotal)});
        }
        t.Print(r.csv);
    } else if (r.command == "export") {
        std::vector<long long> rows;
        if (!rollbook::ExportStore(r.out, rows, error)) {
            return Fail(error);
        }
        long long total = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The counts carry no names: rows[i] is taken to belong to StoreTables()[i], so both
            // must keep the same order.
            std::printf("  %-28s %8lld rows\n",
                        (std::string(rollbook::StoreTables()[i].name) + ".csv").c_str(), rows[i]);
            total += rows[i];
        }
        std::printf("exported %zu tables, %lld rows, to %s\n", rows.size(), total, r.out.c_str());
    } else if (r.command == "backup") {
        long long rows = 0;
        if (!rollbook::BackupStore(r.out, rows, error)) {
            return Fail(error);
        }
        std::printf("backed up %lld rows of %zu tables to %s\n", rows,
                    rollbook::StoreTables().size(), r.out.c_str());
    } else if (r.command == "restore") {
        long long rows = 0;
        if (!rollbook::RestoreStore(r.file, rows, error)) {
            return Fail(error);
        }
        std::printf("restored %lld rows from %s; the store's former content is replaced\n", rows,
                    r.file.c_str());
    }
    // A command without a branch above would also end here, with status 0 and nothing done. A new
    // command therefore needs a branch as well as its entry in kAllowed.
    return 0;
}

// Works on the text of the path, so the file or folder need not exist yet: from /srv, a/../b/
// becomes /srv/b. If the current folder cannot be determined, the path comes back as it was given.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    std::string p = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) {
        return path;
    }
    // Normalizing keeps a trailing slash, which is removed here. The size test leaves the root
    // folder as a single slash.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    // A result of 0 or more is an exit status and ends the program; a negative one means carry on.
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    const auto& words = args.Positional();
    if (words.empty()) {
        return cli::UsageError(kProgram, "no command given");
    }
    Request r;
    r.command = words[0];
    // The options each command accepts. home and csv are not among the names checked below, so
    // they are accepted with every command. restore has an empty list because its file is a plain
    // word, not an option.
    static const std::map<std::string, std::vector<std::string>> kAllowed = {
        {"classes", {}},
        {"students", {"class"}},
        {"tests", {"class"}},
        {"results", {"class", "from", "to", "course"}},
        {"attendance", {"class", "from", "to", "course"}},
        {"stats", {"class", "student", "test", "from", "to", "course"}},
        {"export", {"out"}},
        {"backup", {"out"}},
        {"restore", {}},
    };
    auto allowed = kAllowed.find(r.command);
    if (allowed == kAllowed.end()) {
        return cli::UsageError(kProgram, "unknown command '" + r.command + "'");
    }
    for (const char* name : {"class", "student", "test", "course", "from", "to", "out"}) {
        const auto& ok = allowed->second;
        if (args.Has(name) && std::find(ok.begin(), ok.end(), name) == ok.end()) {
            return cli::UsageError(kProgram,
                                   "--" + std::string(name) + " does not go with " + r.command);
        }
        // Further on, an empty string stands for an option that was not given, so an explicit
        // empty value is refused here. Otherwise --course "" would pass unnoticed as no choice of
        // course.
        if (args.Has(name) && args.Value(name)->empty()) {
            return cli::UsageError(kProgram, "--" + std::string(name) + " needs a value");
        }
    }
    // The command itself is the first word, so restore may have two words and the others one. With
    // restore a b there are three, and b is named in the message.
    if (words.size() > (r.command == "restore" ? 2u : 1u)) {
        return cli::UsageError(kProgram, "unexpected argument '" + words.back() + "'");
    }
    r.classId = args.ValueOr("class", "");
    r.studentId = args.ValueOr("student", "");
    r.testId = args.ValueOr("test", "");
    r.course = args.ValueOr("course", "");
    r.csv = args.Has("csv");
    for (const char* name : {"from", "to"}) {
        if (args.Has(name) && !IsDate(*args.Value(name))) {
            return cli::UsageError(kProgram, "--" + std::string(name) + " takes a date YYYY-MM-DD");
        }
    }
    r.from = args.ValueOr("from", kFirstDay);
    r.to = args.ValueOr("to", kLastDay);
    // stats can do without a class only when a student is given. A test alone is not enough: stats
    // --test ID still asks for --class.
    const bool needsClass = r.command == "students" || r.command == "tests" ||
                            r.command == "results" || r.command == "attendance" ||
                            (r.command == "stats" && r.studentId.empty());
    if (needsClass && r.classId.empty()) {
        return cli::UsageError(kProgram, r.command == "stats"
                                             ? "stats needs --student ID or --class ID"
                                             : r.command + " needs --class ID");
    }
    // Run looks at the student first and would silently ignore a class or test given with it, so
    // the mixture is refused. A class together with a test is allowed.
    if (r.command == "stats" && !r.studentId.empty() && (!r.classId.empty() || !r.testId.empty())) {
        return cli::UsageError(kProgram, "stats counts a student, a class or a test: give one");
    }
    if ((r.command == "export" || r.command == "backup") && !args.Has("out")) {
        return cli::UsageError(
            kProgram, r.command + " needs --out " + (r.command == "export" ? "FOLDER" : "FILE"));
    }
    // Surplus words were refused above, so this catches the missing file and makes words[1] valid
    // below.
    if (r.command == "restore" && words.size() != 2) {
        return cli::UsageError(kProgram, "restore needs the backup FILE");
    }
    // The paths must be made absolute before the chdir below, so that they count from the caller's
    // folder. Called in /tmp with --home /srv/s, --out b.dat means /tmp/b.dat; resolved later it
    // would land in /srv/s.
    if (args.Has("out")) {
        r.out = Absolute(*args.Value("out"));
    }
    if (r.command == "restore") {
        r.file = Absolute(words[1]);
    }

    // The store reads its option file relative to the current folder.
    const std::string home = Absolute(args.ValueOr("home", "."));
    // Has to come before Init, which looks for the option file from the folder entered here.
    if (chdir(home.c_str()) != 0) {
        return Fail("cannot enter the installation folder " + home + ": " + std::strerror(errno));
    }
    Rollbook* store = Rollbook::GetInstance();
    if (int code = store->Init(); code != 200) {
        return Fail("cannot open the store under " + home + ": " + StoreError(code));
    }
    const int status = Run(r);
    // Reached whether Run succeeded or failed, because Run returns its status rather than ending
    // the process. An exit inside Run would skip this call.
    store->Close();
    return status;
}
