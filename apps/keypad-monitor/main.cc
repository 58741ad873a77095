// keypad-monitor: follow a lesson on the keypad receiver.
//
// Opens the keypad receiver, sets its radio channel, switches on student key
// sets and/or exam records, and shows the open question's answers live: a bar
// per answer key, how many of the class answered and who has not yet; each
// teacher key closes the question and opens the next. With --store and
// --class the keypads are the class's students (a student's device_id is the
// keypad's id) and each closed question is saved in the classroom store as a
// test with the students' results and attendance. Every event can be logged
// to a CSV file. With --emulate N it runs against N emulated keypads and a
// teacher, so it can be tried on any machine. See keylink/README.md.
#include <keylink/CommunicationDevice.h>
#include <keylink/EmulatedReceiver.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "class_store.h"
#include "emulated_class.h"
#include "lesson.h"
#include "options.h"
#include "questions.h"

namespace {

using Clock = std::chrono::steady_clock;

// End flag shared by the signal handler, the main loops and the plugging thread. It goes from
// false to true once and is not cleared, so a loop that sees it set may leave for good.
std::atomic<bool> g_stop{false};

// The handler does nothing but set the flag, because printing, locking or freeing memory is not
// allowed in a signal handler. The summaries and the remaining attendance are handled later in
// main, once the loops have noticed the flag.
void OnSignal(int) {
    g_stop.store(true);
}

// ParseOptions looks these options up by their names as strings, so a renamed entry must be
// renamed there too. An entry whose third field is null is a plain switch: it is tested with Has
// and its value is not read.
const cli::Option kOptions[] = {
    {"channel", 0, "N", "radio channel of the receiver, 1 to 28 (default 1)"},
    {"config", 0, "0|1", "send the receiver's configuration command (0x07 or 0x19)"},
    {"students", 0, nullptr, "receive student key sets (the default when neither is given)"},
    {"exams", 0, nullptr, "receive exam records"},
    {"csv", 0, "FILE", "append every event to FILE (columns below), flushed as it goes"},
    {"questions", 0, "N", "end after the teacher has closed N questions"},
    {"duration", 0, "S", "end after S seconds (default: run until Ctrl-C)"},
    {"store", 0, "DIR", "the classroom store's folder (rollbook-initdb --home DIR)"},
    {"class", 0, "ID", "with --store: the class of the lesson (its class_id)"},
    {"course", 0, "ID", "with --store: the course the results and attendance belong to"},
    {"class-size", 0, "N", "without a store: the number of students, for \"N of M answered\""},
    {"answers", 0, "FILE", "the questions: one line each, \"text\" or \"text | correct key\""},
    {"lesson", 0, "NAME", "the lesson's name, for questions without text (default: date, time)"},
    {"verbose", 0, nullptr, "also show every answer, teacher key and exam record"},
    {"emulate", 0, "N", "no hardware: N emulated keypads and a teacher run a lesson"},
    {"plug-after", 0, "S", "with --emulate: the receiver is plugged in after S seconds"},
    {"seed", 0, "S", "with --emulate: the random seed, for a repeatable lesson"},
};

// The help text repeats facts kept elsewhere: the column list must agree with kCsvHeader and
// CsvLog::Write, the event names with the csvLog calls in main, and the exit statuses with the
// return values of ParseOptions and main.
const cli::Program kProgram{
    "keypad-monitor", "[options]",
    "Opens the keypad receiver, sets its channel and follows a lesson. The screen\n"
    "shows the open question: a bar per answer key with count and share, how many\n"
    "of the class answered and who has not yet, and the last closed question. A\n"
    "teacher key closes the question and opens the next. With --store DIR --class\n"
    "ID the keypads are the class's students, and each closed question is saved:\n"
    "a test, each student's final answer a test result (scored when --answers gives\n"
    "the correct key), and an attendance entry for each student who answered.\n"
    "On a terminal the screen is redrawn in place; otherwise the counts are plain\n"
    "lines. Ctrl-C (or the end of --duration or --questions) prints each question's\n"
    "summary and each keypad's final answers.",
    kOptions,
    "CSV columns: time,question,event,keypad,student,keys\n"
    "  time      local time to the millisecond, 2026-12-15 08:01:02.345\n"
    "  question  the open question (a teacher row: the question it closes)\n"
    "  event     answer, teacher or exam; a save the store refused:\n"
    "            unsaved-test, unsaved-result or unsaved-attendance\n"
    "  keypad    the keypad's id (the teacher's: the low 16 bits of its id word)\n"
    "  student   the keypad's student (student_id); empty without a store\n"
    "  keys      answer: the keys (\"3\", \"1 2\"); teacher: the key code;\n"
    "            exam: the two information bytes and the 56 data bytes in hex;\n"
    "            unsaved-test: the question; unsaved-result: the answer\n"
    "Exit status: 0 after a run, 1 when the CSV, the answers or the store cannot be\n"
    "used or a save failed, 2 for a bad option."};

// CsvLog::Open compares the first line of an existing file with this text, so any change here
// makes files written with the former header refused. The order of the columns is the order of the
// arguments in CsvLog::Write.
constexpr const char* kCsvHeader = "time,question,event,keypad,student,keys";

// The command line after checking. Zero or an empty string stands for "not given" in several
// fields, which works because ParseOptions rejects an empty value for the store, class, course,
// answers, lesson and CSV options.
struct Options {
    int channel = 1;
    // Kept optional because 0 is a valid configuration: when it is unset, main sends no
    // configuration command at all.
    std::optional<int> config;
    bool students = false;
    bool exams = false;
    std::string csvPath;
    int questions = 0;    // 0: no limit
    double duration = 0;  // seconds; 0: until Ctrl-C
    std::string store, classId, courseId, answersPath, lessonName;
    // Stays 0 when the size of the class is unknown. With a store main ignores it and takes the
    // size from the roster.
    int classSize = 0;
    bool verbose = false;
    int emulate = 0;  // number of emulated keypads; 0: the real receiver
    // Seconds until the emulated receiver is plugged in; 0 means it is plugged in from the start
    // and no plugging thread is needed.
    double plugAfter = 0;
    std::optional<unsigned> seed;
};

// Reads a number of seconds from 0 to 1000000 with strtod. The whole text must be used up, so "5"
// and "2.5" pass while "5s" and an empty text give nullopt.
std::optional<double> ParseSeconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The test is written as !(v >= 0) rather than v < 0 so that "nan", which strtod accepts, is
    // refused too: every comparison with NaN is false. The upper limit also keeps "inf" out.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0) || v > 1e6) {
        return std::nullopt;
    }
    return v;
}

// The exit status when the program should stop at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    cli::Args args;
    // A code of 0 or more means the run ends here with that status; a negative one means the
    // parsing went through and args can be used.
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    // Reads an option as an integer within the range and prints the usage error itself, so callers
    // just return 2 on nullopt. It dereferences the option's value without a check and may
    // therefore be called only after Has(name) was true.
    auto integer = [&](const char* name, long long low, long long high,
                       const char* what) -> std::optional<long long> {
        auto v = cli::ParseInteger(*args.Value(name), low, high);
        if (!v) {
            cli::UsageError(kProgram, std::string("--") + name + " takes " + what);
        }
        return v;
    };
    // Works like integer above, with the same precondition that the option was given, and leaves
    // the limits to ParseSeconds.
    auto seconds = [&](const char* name) -> std::optional<double> {
        auto v = ParseSeconds(*args.Value(name));
        if (!v) {
            cli::UsageError(kProgram, std::string("--") + name + " takes a number of seconds");
        }
        return v;
    };
    if (args.Has("channel")) {
        auto v = integer("channel", 1, 28, "a channel from 1 to 28");
        if (!v) {
            return 2;
        }
        o.channel = static_cast<int>(*v);
    }
    if (args.Has("config")) {
        auto v = integer("config", 0, 1, "0 or 1");
        if (!v) {
            return 2;
        }
        o.config = static_cast<int>(*v);
    }
    o.students = args.Has("students");
    o.exams = args.Has("exams");
    // With neither switch the run would receive nothing, so key sets become the default. With
    // --exams alone, students stays false and only exam records are asked for.
    if (!o.students && !o.exams) {
        o.students = true;
    }
    if (args.Has("csv")) {
        o.csvPath = *args.Value("csv");
        if (o.csvPath.empty()) {
            return cli::UsageError(kProgram, "--csv takes a file name");
        }
    }
    if (args.Has("questions")) {
        auto v = integer("questions", 1, 100000, "a number of questions from 1");
        if (!v) {
            return 2;
        }
        o.questions = static_cast<int>(*v);
    }
    if (args.Has("duration")) {
        auto v = seconds("duration");
        if (!v) {
            return 2;
        }
        o.duration = *v;
    }
    if (args.Has("emulate")) {
        auto v = integer("emulate", 1, 65535, "a number of keypads from 1 to 65535");
        if (!v) {
            return 2;
        }
        o.emulate = static_cast<int>(*v);
    }
    if (args.Has("plug-after")) {
        auto v = seconds("plug-after");
        if (!v) {
            return 2;
        }
        o.plugAfter = *v;
    }
    if (args.Has("seed")) {
        // The range is that of a 32-bit unsigned number, so the cast below keeps the value
        // unchanged.
        auto v = integer("seed", 0, 0xFFFFFFFFLL, "a number from 0 to 4294967295");
        if (!v) {
            return 2;
        }
        o.seed = static_cast<unsigned>(*v);
    }
    // An explicit empty value, as in --store "", is refused here. After this loop an empty field
    // means the option was absent, and the checks below rely on that.
    for (const char* name : {"store", "class", "course", "answers", "lesson"}) {
        if (args.Has(name) && args.Value(name)->empty()) {
            return cli::UsageError(kProgram, std::string("--") + name + " needs a value");
        }
    }
    o.store = args.ValueOr("store", "");
    o.classId = args.ValueOr("class", "");
    o.courseId = args.ValueOr("course", "");
    o.answersPath = args.ValueOr("answers", "");
    o.lessonName = args.ValueOr("lesson", "");
    o.verbose = args.Has("verbose");
    // The two emptiness tests differ when exactly one of --store and --class was given. Both or
    // neither is fine, so from here on a store implies a class.
    if (o.store.empty() != o.classId.empty()) {
        return cli::UsageError(
            kProgram, o.store.empty() ? "--class needs --store DIR" : "--store needs --class ID");
    }
    if (!o.courseId.empty() && o.store.empty()) {
        return cli::UsageError(kProgram, "--course needs --store and --class");
    }
    // This has to follow the store checks: two sources for the size of the class could contradict
    // each other, so the option is refused when a store is given.
    if (args.Has("class-size")) {
        if (!o.store.empty()) {
            return cli::UsageError(kProgram,
                                   "--class-size goes without --store: the store's "
                                   "class gives the size");
        }
        auto v = integer("class-size", 1, 65535, "a number of students from 1 to 65535");
        if (!v) {
            return 2;
        }
        o.classSize = static_cast<int>(*v);
    }
    if (o.emulate == 0 && (args.Has("plug-after") || args.Has("seed"))) {
        return cli::UsageError(
            kProgram,
            std::string(args.Has("plug-after") ? "--plug-after" : "--seed") + " needs --emulate");
    }
    return std::nullopt;
}

// "2026-12-15 05:20:01.123" in local time.
std::string Timestamp() {
    // The milliseconds are cut, not rounded: 7999 microseconds become ".007". Rounding could give
    // 1000 and would then need a carry into the seconds. ClockOf and the default lesson name cut
    // pieces out of this fixed layout by position, so a change of format must reach them too.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return text;
}

// The keys of a key set as text: values 1 to 10 as numbers, the character
// keys as their characters, anything else in hexadecimal.
std::string KeysText(const t_KeySetEvent& e) {
    std::string text;
    // A zero byte ends the key set, and the limit of 58 covers a set without one. The bytes 1, 2,
    // 0 become "1 2", and a byte of 11 becomes "0x0B". This text is what the lesson counts, the
    // CSV shows and the store receives, so its spelling decides which answers are the same.
    for (int i = 0; i < 58 && e.szKeys[i] != 0; ++i) {
        const uint8_t k = e.szKeys[i];
        if (!text.empty()) {
            text.push_back(' ');
        }
        if (k >= 1 && k <= 10) {
            text += std::to_string(k);
        } else if (k == '/' || k == '-' || k == '.') {
            text.push_back(static_cast<char>(k));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", k);
            text += hex;
        }
    }
    return text.empty() ? "(none)" : text;
}

// Two upper-case digits per byte without separators: the bytes 0x0A and 0xFF give "0AFF". The
// small buffer holds the two digits and the terminating zero.
std::string Hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += b;
    }
    return text;
}

// Quotes a field for CSV and doubles the quotes inside it, so a comma, a quote or a line break in
// a question's text stays within its column. The text a"b becomes "a""b".
std::string CsvField(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// Appends rows to one file, which it owns and closes when destroyed, also after a failed Open.
// Without an opened file Write does nothing and reports success, so callers log events without
// asking whether --csv was given.
class CsvLog {
  public:
    // Opens for appending; a new or empty file gets the header, an existing
    // one must have it (its rows are never mixed with other columns).
    bool Open(const std::string& path, std::string& error) {
        // Mode a+ creates a missing file, allows the header to be read, and puts every write at
        // the end of the file whatever the current position is.
        file_ = std::fopen(path.c_str(), "a+");
        if (file_ == nullptr) {
            error = std::strerror(errno);
            return false;
        }
        std::fseek(file_, 0, SEEK_SET);
        char line[256] = {};
        // Nothing could be read, so the file is taken as new and gets its header. The fseek calls
        // before the writing are needed because C requires a repositioning between reading and
        // writing on the same stream.
        if (std::fgets(line, sizeof line, file_) == nullptr) {
            std::fseek(file_, 0, SEEK_END);
            if (std::fprintf(file_, "%s\n", kCsvHeader) < 0 || std::fflush(file_) != 0) {
                error = std::strerror(errno);
                return false;
            }
            return true;
        }
        // Cutting at CR or LF makes a header saved with Windows line ends match as well. A first
        // line longer than the buffer arrives shortened and fails the comparison, as it should.
        line[std::strcspn(line, "\r\n")] = '\0';
        if (std::strcmp(line, kCsvHeader) != 0) {
            error = "it holds other columns than " + std::string(kCsvHeader) + "; name a new file";
            return false;
        }
        std::fseek(file_, 0, SEEK_END);
        return true;
    }
    ~CsvLog() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // Returns false when the row could not be written or flushed. The flush after each row means
    // that the rows so far have left the program's buffer even if it ends abruptly. Of the fields
    // only keys is quoted, because it may hold free text such as a question.
    bool Write(const std::string& time, int question, const char* event, const std::string& keypad,
               const std::string& student, const std::string& keys) {
        if (file_ == nullptr) {
            return true;
        }
        return std::fprintf(file_, "%s,%d,%s,%s,%s,%s\n", time.c_str(), question, event,
                            keypad.c_str(), student.c_str(), CsvField(keys).c_str()) > 0 &&
               std::fflush(file_) == 0;
    }

  private:
    FILE* file_ = nullptr;
};

using monitor::Class;
using monitor::Lesson;

// "08:01:02" of a "2026-12-15 08:01:02.345" time stamp.
std::string ClockOf(const std::string& stamp) {
    // The date and the space take the first 11 characters. The stamp must come from Timestamp:
    // substr throws on a text shorter than 11 characters.
    return stamp.substr(11, 8);
}

std::string Duration(double seconds) {
    // Fractions are dropped and minutes do not roll over into hours: 75.9 seconds give "1:15" and
    // 3700 seconds give "61:40".
    const int s = static_cast<int>(seconds);
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
    return text;
}

// The closed (or still open) question q in a few lines: the headline, the
// bars, who did not answer and which keypads were not the class's.
std::vector<std::string> Summary(const Lesson& lesson, int q, const Class& cls,
                                 const std::string& text, const std::string& correct, bool open,
                                 size_t width, bool unicode) {
    const int answered = lesson.Answered(q);
    const auto counts = lesson.Counts(q);
    std::string head = "== question " + std::to_string(q) + (open ? " still open: " : " closed: ") +
                       monitor::AnsweredText(lesson, q, cls);
    // The correct key is looked up as text, so an answer counts as right only if it is spelled the
    // same way, for instance "1 2" for a set of two keys. An answer nobody gave has no entry and
    // counts as 0.
    if (!correct.empty()) {
        auto it = counts.find(correct);
        const int right = it == counts.end() ? 0 : it->second;
        // Adding half the divisor rounds the whole-number percentage to the nearest: 2 right of 3
        // gives (200 + 1) / 3 = 67. With no answers the share is set to 0 to avoid a division by
        // zero.
        head += ", correct " + correct + ": " + std::to_string(right) + " (" +
                std::to_string(answered == 0 ? 0 : (right * 100 + answered / 2) / answered) + "%)";
    }
    if (lesson.Exams(q) > 0) {
        head += ", " + std::to_string(lesson.Exams(q)) + " exam records";
    }
    std::vector<std::string> lines{head};
    if (!text.empty()) {
        lines.push_back("  " + text);
    }
    for (auto& bar : monitor::Bars(counts, answered, correct, width, unicode, true)) {
        lines.push_back(bar);
    }
    const auto missing = monitor::NotYet(lesson, q, cls);
    if (!missing.empty()) {
        // The label and the indent of the following lines take 16 columns, so the names get the
        // width less 18: 42 columns of 60. Width is unsigned, and the test before the subtraction
        // keeps a narrow screen from wrapping around to a huge number.
        const auto wrapped = monitor::Wrap(missing, width > 18 ? width - 18 : 20, 3);
        for (size_t i = 0; i < wrapped.size(); ++i) {
            lines.push_back((i == 0 ? "  not answered: " : "                ") + wrapped[i]);
        }
    }
    // Without a roster there is no way to tell which keypads belong, so the check is left out.
    // With one, any keypad that answered but has no student is listed, since its answers are not
    // saved in the store.
    if (cls.roster != nullptr) {
        std::vector<std::string> strangers;
        for (const auto& [keypad, answer] : lesson.Finals(q)) {
            if (cls.roster->ByKeypad(keypad) == nullptr) {
                strangers.push_back(std::to_string(keypad));
            }
        }
        if (!strangers.empty()) {
            std::string line = "  keypads not in the class:";
            for (const auto& k : strangers) {
                line += " " + k;
            }
            lines.push_back(line);
        }
    }
    return lines;
}

// The open question's counts as one plain line.
std::string CountsLine(const Lesson& lesson, const Class& cls) {
    const int q = lesson.Question();
    const int answered = lesson.Answered(q);
    std::string text = "question " + std::to_string(q) + ": ";
    // With no known class size and no keypad so far there is nothing to count against, so the line
    // says that instead of giving an answered count.
    if (cls.size == 0 && lesson.Keypads().empty()) {
        text += "no keypad heard yet";
    } else {
        text += monitor::AnsweredText(lesson, q, cls);
    }
    const auto counts = lesson.Counts(q);
    for (const std::string& a : monitor::ShownAnswers(counts, "")) {
        auto it = counts.find(a);
        const int n = it == counts.end() ? 0 : it->second;
        // Rounded like the share in Summary, each answer on its own, so the shares need not add up
        // to 100: three answers given once each show 33% three times.
        text += "  [" + a + "] " + std::to_string(n) + " " +
                std::to_string(answered == 0 ? 0 : (n * 100 + answered / 2) / answered) + "%";
    }
    if (lesson.Exams(q) > 0) {
        text += "  exams " + std::to_string(lesson.Exams(q));
    }
    const auto missing = monitor::NotYet(lesson, q, cls);
    if (!missing.empty()) {
        text += "  not yet:";
        for (size_t i = 0; i < missing.size(); ++i) {
            text += (i == 0 ? " " : ", ") + missing[i];
        }
    }
    return text;
}

// Prints a table with a row per keypad heard and a column per question from 1 to lastQuestion. A
// dash marks a question the keypad did not answer, and the student column appears only with a
// roster. The fixed field widths pad short texts but do not cut long ones, so a long answer shifts
// the rest of its row.
void PrintFinalAnswers(const Lesson& lesson, int lastQuestion, const Class& cls) {
    if (lesson.Keypads().empty()) {
        return;
    }
    const bool names = cls.roster != nullptr;
    std::printf("== final answers per keypad\n  %6s", "keypad");
    if (names) {
        std::printf("  %-24s", "student");
    }
    for (int q = 1; q <= lastQuestion; ++q) {
        std::printf(" %7s", ("Q" + std::to_string(q)).c_str());
    }
    std::printf("\n");
    for (int keypad : lesson.Keypads()) {
        std::printf("  %6d", keypad);
        if (names) {
            const monitor::Student* s = cls.roster->ByKeypad(keypad);
            std::printf("  %-24s", s != nullptr ? s->name.c_str() : "(not in the class)");
        }
        for (int q = 1; q <= lastQuestion; ++q) {
            const auto& finals = lesson.Finals(q);
            auto a = finals.find(keypad);
            std::printf(" %7s", a == finals.end() ? "-" : a->second.keys.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (auto status = ParseOptions(argc, argv, o)) {
        return *status;
    }
    // The live board needs a terminal that understands escape sequences. Output to a pipe or file,
    // a missing TERM and TERM=dumb all lead to plain lines.
    const bool terminal = isatty(STDOUT_FILENO) != 0 && std::getenv("TERM") != nullptr &&
                          std::strcmp(std::getenv("TERM"), "dumb") != 0;
    // Full buffering lets a redraw reach the terminal in large pieces instead of line by line. It
    // also means that messages printed before the board starts need an explicit fflush to be seen
    // in time, as in the waiting loop below. Plain output is line buffered, so a program reading
    // it gets every line at once.
    std::setvbuf(stdout, nullptr, terminal ? _IOFBF : _IOLBF, terminal ? 1 << 16 : 0);

    // The braces zero the whole structure, so no flags are set. SIGTERM takes the same path as
    // Ctrl-C, so a terminated run still prints its summaries and saves the attendance it holds.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Files named on the command line are relative to the folder the
    // program was started in, also after the store's folder becomes current.
    std::vector<monitor::Question> questions;
    if (std::string error;
        !o.answersPath.empty() && !monitor::LoadQuestions(o.answersPath, questions, error)) {
        std::fprintf(stderr, "keypad-monitor: %s\n", error.c_str());
        return 1;
    }
    CsvLog csv;
    if (std::string error; !o.csvPath.empty() && !csv.Open(o.csvPath, error)) {
        std::fprintf(stderr, "keypad-monitor: cannot append to %s: %s\n", o.csvPath.c_str(),
                     error.c_str());
        return 1;
    }
    if (o.lessonName.empty()) {
        // The first 16 characters of the time stamp are the date with hours and minutes, such as
        // "2026-12-15 08:01".
        o.lessonName = Timestamp().substr(0, 16);
    }

    monitor::ClassStore store;
    monitor::Roster roster;
    Class cls;
    cls.size = o.classSize;
    if (!o.store.empty()) {
        std::string error;
        if (!store.Open(o.store, o.classId, o.courseId, roster, error)) {
            std::fprintf(stderr, "keypad-monitor: %s\n", error.c_str());
            return 1;
        }
        // cls only points at the roster, which is declared before it in main and so outlives it. A
        // null roster pointer is the sign for "no store" throughout the program.
        cls.roster = &roster;
        cls.size = static_cast<int>(roster.students.size());
        std::printf("class %s (%s): %d students, %zu with a keypad\n", roster.className.c_str(),
                    roster.classId.c_str(), cls.size, roster.byKeypad.size());
        for (const std::string& w : roster.warnings) {
            std::printf("  note: %s\n", w.c_str());
        }
    }
    // Questions are numbered from 1 and the list from 0, hence q - 1. Past the end of the list, or
    // without one, the name is made up from the lesson: "Algebra Q3" for question 3 of a lesson
    // named Algebra.
    auto questionText = [&](int q) {
        return q <= static_cast<int>(questions.size()) ? questions[q - 1].text
                                                       : o.lessonName + " Q" + std::to_string(q);
    };
    // An empty text means that no correct key is known, in which case Summary leaves out the share
    // of right answers.
    auto correctKey = [&](int q) {
        return q <= static_cast<int>(questions.size()) ? questions[q - 1].correct : std::string();
    };

    // Without --seed the clock supplies one. It is printed below with the emulation, so a run can
    // be repeated by passing the number back.
    const unsigned seed =
        o.seed.value_or(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::unique_ptr<keylink::EmulatedReceiver> rx;
    std::thread plugger;
    std::unique_ptr<monitor::EmulatedClass> classroom;
    std::vector<uint32_t> emulated;
    if (o.emulate > 0) {
        // The class's keypads first, then keypads of no student of the class.
        for (const auto& [keypad, index] : roster.byKeypad) {
            if (static_cast<int>(emulated.size()) < o.emulate) {
                emulated.push_back(static_cast<uint32_t>(keypad));
            }
        }
        // Counting starts above the largest keypad of the class, so no id is used twice: a class
        // with keypads 3 and 7 and --emulate 4 gives 3, 7, 8, 9. If emulated is not empty the
        // roster has keypads, which makes rbegin valid here. The ids stop at 65535 even if fewer
        // than N were found.
        for (uint32_t id = emulated.empty() ? 1 : roster.byKeypad.rbegin()->first + 1;
             static_cast<int>(emulated.size()) < o.emulate && id <= 65535; ++id) {
            emulated.push_back(id);
        }
        rx = std::make_unique<keylink::EmulatedReceiver>(/*plugged=*/o.plugAfter <= 0);
        std::printf("emulating a receiver with %d keypads and a teacher (seed %u)\n", o.emulate,
                    seed);
    }

    // The clock for --duration starts here, so waiting for the receiver counts towards it while
    // opening the store does not.
    const auto started = Clock::now();
    auto timeUp = [&] {
        return o.duration > 0 &&
               Clock::now() - started >= std::chrono::duration<double>(o.duration);
    };

    // Null until the receiver is ready, and staying null when the output is not a terminal. The
    // lambdas below capture it by reference and test it on each call, so the same code prints
    // plain lines before the board exists and after it is gone.
    std::unique_ptr<monitor::Board> board;
    Lesson lesson;
    bool csvFailed = false;
    // Counts every failed save, while notices keeps just the latest few; the exit status depends
    // on this number.
    int failedSaves = 0;
    std::vector<std::string> lastSummary;
    // On a terminal the board shows only the last closed question: the
    // summaries of all are printed under it at the end.
    std::vector<std::vector<std::string>> closedOnBoard;
    std::deque<std::string> recent;               // --verbose: the latest events
    std::deque<std::string> notices;              // failed saves, newest last
    std::map<std::string, std::string> attended;  // student_id -> first answer's time
    // Students whose attendance has been tried, whether or not the store accepted it.
    std::set<std::string> attendanceSaved;
    auto csvLog = [&](const std::string& time, int question, const char* event,
                      const std::string& keypad, const std::string& student,
                      const std::string& keys) {
        // A failing file is reported once, not for every row. Later rows are still tried, and the
        // flag turns the exit status into 1.
        if (!csv.Write(time, question, event, keypad, student, keys) && !csvFailed) {
            std::fprintf(stderr, "keypad-monitor: writing %s failed: %s\n", o.csvPath.c_str(),
                         std::strerror(errno));
            csvFailed = true;
        }
    };
    auto event = [&](const std::string& line) {
        if (!o.verbose) {
            return;
        }
        // The board would overwrite a printed line at its next redraw, so the line is kept for
        // draw instead. Six are kept, so that a busy class does not push the question off the
        // screen.
        if (board) {
            recent.push_back(line);
            while (recent.size() > 6) {
                recent.pop_front();
            }
        } else {
            std::printf("%s\n", line.c_str());
        }
    };
    auto notice = [&](const std::string& line) {
        // The count goes up before the list is trimmed, so the total printed at the end covers
        // failures that have already dropped out of the list.
        ++failedSaves;
        if (board) {
            notices.push_back(line);
            while (notices.size() > 3) {
                notices.pop_front();
            }
        } else {
            std::fprintf(stderr, "keypad-monitor: %s\n", line.c_str());
        }
    };
    // Gives the id of the keypad's student, or an empty text without a store or for a keypad
    // outside the class. Callers use the empty text as the sign to leave the store alone.
    auto studentOf = [&](int keypad) -> std::string {
        const monitor::Student* s = cls.roster ? cls.roster->ByKeypad(keypad) : nullptr;
        return s ? s->id : "";
    };
    // Attendance for every student who answered and has none yet.
    auto saveAttendance = [&](int q) {
        int saved = 0;
        for (const auto& [student, time] : attended) {
            if (attendanceSaved.count(student) != 0) {
                continue;
            }
            // Marked before the attempt, so a refused entry is reported and logged once and not
            // again after every later question. Its row in the CSV is what remains of it.
            attendanceSaved.insert(student);
            std::string error;
            if (store.SaveAttendance(roster, student, ClockOf(time), error)) {
                ++saved;
                continue;
            }
            // The search finds someone because attended holds ids that studentOf took from this
            // same roster, so the result is used without comparing it with end().
            auto who = std::find_if(roster.students.begin(), roster.students.end(),
                                    [&](const monitor::Student& s) { return s.id == student; });
            notice("question " + std::to_string(q) + ", " + who->name + ": " + error);
            csvLog(Timestamp(), q, "unsaved-attendance", std::to_string(who->keypad), student, "");
        }
        return saved;
    };
    // A closed question into the store: the test, the class's final answers
    // and the attendance of those who answered.
    auto saveQuestion = [&](int q) -> std::string {
        const std::string text = questionText(q);
        const std::string correct = correctKey(q);
        const auto shown = monitor::ShownAnswers(lesson.Counts(q), correct);
        std::string testId, error;
        const auto& finals = lesson.Finals(q);
        // The test comes first because its id is needed to save the results under it. If it is
        // refused, the question's text and the students' answers go to the CSV and the function
        // returns early. That counts as one failed save. The attendance is not lost: attended
        // keeps it for the next closed question or the end of the run.
        if (!store.SaveTest(roster, text, correct, static_cast<int>(shown.size()), testId, error)) {
            notice("question " + std::to_string(q) + ": " + error);
            const std::string now = Timestamp();
            csvLog(now, q, "unsaved-test", "", "", text);
            for (const auto& [keypad, answer] : finals) {
                if (const std::string student = studentOf(keypad); !student.empty()) {
                    csvLog(now, q, "unsaved-result", std::to_string(keypad), student, answer.keys);
                }
            }
            return "  not saved: " + error;
        }
        int results = 0;
        for (const auto& [keypad, answer] : finals) {
            const std::string student = studentOf(keypad);
            // A keypad outside the class has no student to save a result for; Summary lists it as
            // a stranger instead.
            if (student.empty()) {
                continue;
            }
            // A refused result does not stop the others: it is reported and logged, and the loop
            // goes on, so the number in the returned line can be lower than the number of answers.
            if (store.SaveResult(roster, testId, student, answer.keys, answer.seconds, correct,
                                 error)) {
                ++results;
            } else {
                notice("question " + std::to_string(q) + ", " + KeypadName(keypad, cls) + ": " +
                       error);
                csvLog(Timestamp(), q, "unsaved-result", std::to_string(keypad), student,
                       answer.keys);
            }
        }
        const int attendance = saveAttendance(q);
        return "  saved as test " + testId + ": " + std::to_string(results) + " results, " +
               std::to_string(attendance) + " new attendance entries";
    };
    // Builds the whole screen anew from the lesson and the lists above and hands it to the board,
    // so nothing from an earlier frame has to be tracked. It uses board without a check and may be
    // called only while the board exists. openFor is the time in seconds since the question was
    // opened.
    auto draw = [&](double openFor) {
        const size_t width = board->Width();
        const int q = lesson.Question();
        std::vector<std::string> lines;
        std::string title = "\033[1m" + o.lessonName;
        if (cls.roster != nullptr) {
            title += "  \u00b7  " + roster.className;
            if (!roster.courseName.empty()) {
                title += "  \u00b7  " + roster.courseName;
            }
        }
        lines.push_back(title + "\033[0m");
        lines.push_back("");
        lines.push_back("\033[1mQuestion " + std::to_string(q) + "\033[0m   (open " +
                        Duration(openFor) + ")   " + questionText(q));
        lines.push_back("");
        const int answered = lesson.Answered(q);
        for (auto& bar :
             monitor::Bars(lesson.Counts(q), answered, "", width, board->Unicode(), false)) {
            lines.push_back(bar);
        }
        lines.push_back("");
        lines.push_back("\033[1m" + monitor::AnsweredText(lesson, q, cls) + "\033[0m" +
                        (lesson.Exams(q) > 0 ? "   exams " + std::to_string(lesson.Exams(q)) : ""));
        const auto missing = monitor::NotYet(lesson, q, cls);
        if (!missing.empty()) {
            // Names get the width less 12, with 10 columns taken by the label or the indent: 68
            // columns of 80. As in Summary, the test protects the unsigned subtraction.
            const auto wrapped = monitor::Wrap(missing, width > 12 ? width - 12 : 20, 4);
            for (size_t i = 0; i < wrapped.size(); ++i) {
                lines.push_back((i == 0 ? "Not yet:  " : "          ") + wrapped[i]);
            }
        }
        if (!lastSummary.empty()) {
            lines.push_back("");
            lines.push_back("Last closed:");
            for (const auto& line : lastSummary) {
                lines.push_back(line);
            }
        }
        if (!recent.empty()) {
            lines.push_back("");
            for (const auto& line : recent) {
                lines.push_back("  " + line);
            }
        }
        for (const auto& line : notices) {
            lines.push_back("\033[1;31m! " + line + "\033[0m");
        }
        lines.push_back("");
        lines.push_back("a teacher key closes the question  \u00b7  Ctrl-C ends the lesson");
        board->Draw(lines);
    };

    std::string lastPlain;
    auto lastPlainAt = Clock::time_point{};
    auto lastDraw = Clock::time_point{};
    bool dirty = true;
    {
        CCommunicationDevice device;
        device.InitialDevice();
        if (rx && o.plugAfter > 0) {
            // The thread uses rx and o by reference, so it must be joined before rx is reset. It
            // sleeps in steps of 20 ms so that a stop during the delay is noticed quickly, and
            // checks the flag again so that it does not plug in a receiver at the end of a run.
            plugger = std::thread([&rx, &o] {
                const auto at = Clock::now() + std::chrono::duration<double>(o.plugAfter);
                while (!g_stop.load() && Clock::now() < at) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (!g_stop.load()) {
                    rx->Plug();
                }
            });
        }
        bool reported = false;
        // A result of 0 means that the channel could not be set, and the call is tried again until
        // it works or the run ends. The hint is printed the first time only.
        while (device.SetChannelMode(o.channel) == 0) {
            if (!reported) {
                std::printf(
                    "no keypad receiver found (USB 0138:0138); plug it in, waiting... (Ctrl-C to "
                    "quit)\n");
                std::fflush(stdout);
                reported = true;
            }
            // 25 steps of 20 ms make half a second between two tries, cut into short pieces so
            // that Ctrl-C or the end of --duration takes effect without delay.
            for (int i = 0; i < 25 && !g_stop.load() && !timeUp(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (g_stop.load() || timeUp()) {
                break;
            }
        }
        // The loop above also ends on a stop or on time running out. In that case the setup and
        // the main loop are skipped, but the clean-up below still runs.
        const bool ready = !g_stop.load() && !timeUp();
        if (ready) {
            std::printf("receiver open on channel %d\n", o.channel);
            if (o.config) {
                device.ConfigDevice(*o.config);
                std::printf("configuration %d sent\n", *o.config);
            }
            if (o.students) {
                device.GetVoteData();
            }
            if (o.exams) {
                device.GetPaperTestAnswer();
            }
            std::printf("receiving %s; a teacher key opens the next question; Ctrl-C ends\n",
                        o.students && o.exams ? "key sets and exam records"
                        : o.students          ? "key sets"
                                              : "exam records");
            std::printf("== question 1 open: %s\n", questionText(1).c_str());
            std::fflush(stdout);
            // The emulated class is started after the receiving has been switched on and question
            // 1 announced.
            if (rx) {
                monitor::EmulatedClass::Plan plan;
                plan.keypads = emulated;
                plan.students = o.students;
                plan.exams = o.exams;
                plan.questions = o.questions;
                plan.seed = seed;
                classroom = std::make_unique<monitor::EmulatedClass>(*rx, plan);
            }
            // The board is created last, after the start-up messages have been printed and
            // flushed.
            if (terminal) {
                board = std::make_unique<monitor::Board>();
            }
        }
        // Question 1 is timed from here, not from the program's start, so the wait for the
        // receiver does not count as thinking time.
        auto opened = Clock::now();
        // One pass drains the key sets, then the exam records, and then takes at most one teacher
        // key. Answers already waiting are thereby counted for the open question before a key
        // closes it, and two quick teacher keys are handled in two passes with the waiting answers
        // read in between.
        while (ready && !g_stop.load() && !timeUp()) {
            bool any = false;
            t_KeySetEvent keys{};
            while (device.GetStudentData(&keys) == 1) {
                any = true;
                const std::string time = Timestamp();
                const std::string answer = KeysText(keys);
                const int id = keys.nId;
                const std::string student = studentOf(id);
                // Measured when the answer is read here, from the opening of the question. With a
                // store it is saved along with the final answer.
                const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
                event(time + "  " + KeypadName(id, cls) + "  answer " + answer);
                lesson.AddAnswer(id, answer, seconds);
                if (!student.empty()) {
                    // emplace does nothing for a student who is already in the map, so the time of
                    // the first answer of the lesson stays as the attendance time. Exam records do
                    // not add anyone here.
                    attended.emplace(student, time);
                }
                csvLog(time, lesson.Question(), "answer", std::to_string(id), student, answer);
            }
            t_ExamEvent exam{};
            while (device.GetExamData(exam) == 1) {
                any = true;
                const std::string time = Timestamp();
                const int id = exam.nId;
                const std::string info = Hex(&exam.byInfo1, 1) + " " + Hex(&exam.byInfo2, 1);
                const std::string data = Hex(exam.abyData, sizeof exam.abyData);
                // The first 16 hex digits, which are 8 bytes, are enough for the screen; the CSV
                // row gets the whole record.
                event(time + "  " + KeypadName(id, cls) + "  exam   info " + info + "  data " +
                      data.substr(0, 16) + "...");
                lesson.Exam(id);
                csvLog(time, lesson.Question(), "exam", std::to_string(id), studentOf(id),
                       info + " " + data);
            }
            t_KeyEvent teacher{};
            if (device.GetTeacherData(&teacher) == 1) {
                any = true;
                const std::string time = Timestamp();
                // Made unsigned so that the hex output and the mask work on the plain bits. The
                // CSV gets the low 16 bits in decimal: the word 00120345 is logged as 837.
                const uint32_t word = static_cast<uint32_t>(teacher.nId);
                const int key = teacher.nKey;
                const int q = lesson.Question();
                char idText[16];
                std::snprintf(idText, sizeof idText, "%08X", word);
                event(time + "  TEACHER " + idText + "  key " + std::to_string(key));
                csvLog(time, q, "teacher", std::to_string(word & 0xFFFFu), "", std::to_string(key));
                // The last closed question's bars are narrower than the open one's.
                const size_t width = board ? board->Width() * 2 / 3 : 60;
                // The summary is taken and the question saved before NextQuestion moves on, so the
                // screen, the CSV and the store all refer to q.
                lastSummary = Summary(lesson, q, cls, questionText(q), correctKey(q), false, width,
                                      board && board->Unicode());
                if (cls.roster != nullptr) {
                    lastSummary.push_back(saveQuestion(q));
                }
                if (!board) {
                    for (const auto& line : lastSummary) {
                        std::printf("%s\n", line.c_str());
                    }
                } else {
                    // Made a second time for the print after the board is gone, with a fixed width
                    // of 60 and without Unicode bars. The line about saving is copied from
                    // lastSummary, because calling saveQuestion again would save a second test.
                    closedOnBoard.push_back(
                        Summary(lesson, q, cls, questionText(q), correctKey(q), false, 60, false));
                    if (cls.roster != nullptr) {
                        closedOnBoard.back().push_back(lastSummary.back());  // saved as ...
                    }
                }
                lesson.NextQuestion();
                opened = Clock::now();
                // Cleared so that the first counts of the new question are printed in any case.
                lastPlain.clear();
                // The limit is tested after NextQuestion, so the lesson then stands on a question
                // that nobody was asked; leaving here avoids announcing it. The code after the
                // loop drops it because it has no answers or exam records.
                if (o.questions > 0 && q >= o.questions) {
                    break;
                }
                if (!board) {
                    std::printf("== question %d open: %s\n", lesson.Question(),
                                questionText(lesson.Question()).c_str());
                }
            }
            dirty = dirty || any;
            const auto now = Clock::now();
            if (board) {
                // Redrawn on news, and every second for the question's clock.
                if ((dirty && now - lastDraw >= std::chrono::milliseconds(100)) ||
                    now - lastDraw >= std::chrono::seconds(1)) {
                    draw(std::chrono::duration<double>(now - opened).count());
                    lastDraw = now;
                    dirty = false;
                }
            } else if (dirty && now - lastPlainAt >= std::chrono::seconds(1)) {
                const std::string line = CountsLine(lesson, cls);
                if (line != lastPlain) {
                    std::printf("%s\n", line.c_str());
                    lastPlain = line;
                    lastPlainAt = now;
                }
                dirty = false;
            }
            // Sleeping only after a pass without events lets a burst be worked off at full speed,
            // while an idle loop does not keep a processor busy.
            if (!any) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The loop may have ended through --duration or --questions with the flag still false.
        // Setting it here lets the plugging thread leave its wait, so the join below cannot last
        // for the rest of the delay. The emulated class goes first because it was built on the
        // receiver, which is released further down.
        g_stop.store(true);
        classroom.reset();
        if (plugger.joinable()) {
            plugger.join();
        }
        device.StopReceiveStudentData();
    }  // the device object (and its receiving thread) ends before the emulation
    rx.reset();
    // From here on event and notice take their plain branch, so a save that fails in the closing
    // steps goes straight to stderr.
    board.reset();
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    for (const auto& summary : closedOnBoard) {
        for (const auto& line : summary) {
            std::printf("%s\n", line.c_str());
        }
    }
    // The question still open at the end counts when anything reached it;
    // it is not saved (the teacher did not close it), but whoever answered
    // in it was present.
    int last = lesson.Question();
    // When nothing reached the last question, it is left out of the table of final answers by
    // stepping back one; after a run without any closed question that leaves 0.
    if (lesson.Answered(last) > 0 || lesson.Exams(last) > 0) {
        for (const auto& line :
             Summary(lesson, last, cls, questionText(last), correctKey(last), true, 60, false)) {
            std::printf("%s\n", line.c_str());
        }
        if (cls.roster != nullptr) {
            std::printf("  not saved as a test: the teacher did not close it\n");
        }
    } else {
        --last;
    }
    if (cls.roster != nullptr) {
        // Picks up students who have no attendance entry yet: those who first answered in the
        // question left open, and those whose question could not be saved as a test.
        if (const int saved = saveAttendance(last); saved > 0) {
            std::printf("saved %d more attendance entries\n", saved);
        }
    }
    PrintFinalAnswers(lesson, last, cls);
    // Holds only what the board was showing, at most the three latest failures, since they
    // vanished with it. Without a board they were printed as they happened and the list is empty.
    for (const auto& line : notices) {
        std::fprintf(stderr, "keypad-monitor: %s\n", line.c_str());
    }
    if (failedSaves > 0) {
        std::fprintf(stderr, "keypad-monitor: %d saves failed; they are kept in %s\n", failedSaves,
                     o.csvPath.empty() ? "no CSV file (give --csv)" : o.csvPath.c_str());
        return 1;
    }
    return csvFailed ? 1 : 0;
}
