// keypad-monitor: follow a lesson on the keypad receiver.
//
// Opens the keypad receiver, sets its radio channel, switches on student key
// sets and/or exam records, and shows every record as it arrives with live
// counts per answer for the open question; each teacher key closes the
// question and opens the next. Every event can be logged to a CSV file. With
// --emulate N it runs against N emulated keypads and a teacher, so it can be
// tried on any machine. See keylink/README.md.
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulated_class.h"
#include "lesson.h"
#include "options.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

const cli::Option kOptions[] = {
    {"channel", 0, "N", "radio channel of the receiver, 1 to 28 (default 1)"},
    {"config", 0, "0|1", "send the receiver's configuration command (0x07 or 0x19)"},
    {"students", 0, nullptr, "receive student key sets (the default when neither is given)"},
    {"exams", 0, nullptr, "receive exam records"},
    {"csv", 0, "FILE", "append every event to FILE (columns below), flushed as it goes"},
    {"questions", 0, "N", "end after the teacher has closed N questions"},
    {"duration", 0, "S", "end after S seconds (default: run until Ctrl-C)"},
    {"emulate", 0, "N", "no hardware: N emulated keypads and a teacher run a lesson"},
    {"plug-after", 0, "S", "with --emulate: the receiver is plugged in after S seconds"},
    {"seed", 0, "S", "with --emulate: the random seed, for a repeatable lesson"},
};

const cli::Program kProgram{
    "keypad-monitor", "[options]",
    "Opens the keypad receiver, sets its channel and follows a lesson: every answer,\n"
    "teacher key and exam record as it arrives, with live counts per answer for the\n"
    "open question. A teacher key closes the question and opens the next. Ctrl-C\n"
    "(or the end of --duration or --questions) prints the count per answer of each\n"
    "question and each keypad's final answers.",
    kOptions,
    "CSV columns: time,question,event,keypad,keys\n"
    "  time      local time to the millisecond, 2026-12-15 08:01:02.345\n"
    "  question  the open question (a teacher row: the question it closes)\n"
    "  event     answer, teacher or exam\n"
    "  keypad    the keypad's id (the teacher's: the low 16 bits of its id word)\n"
    "  keys      answer: the keys (\"3\", \"1 2\"); teacher: the key code;\n"
    "            exam: the two information bytes and the 56 data bytes in hex\n"
    "Exit status: 0 after a run, 1 when the CSV file cannot be used, 2 for a bad option."};

constexpr const char* kCsvHeader = "time,question,event,keypad,keys";

struct Options {
    int channel = 1;
    std::optional<int> config;
    bool students = false;
    bool exams = false;
    std::string csvPath;
    int questions = 0;    // 0: no limit
    double duration = 0;  // seconds; 0: until Ctrl-C
    int emulate = 0;      // number of emulated keypads; 0: the real receiver
    double plugAfter = 0;
    std::optional<unsigned> seed;
};

std::optional<double> ParseSeconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0) || v > 1e6) {
        return std::nullopt;
    }
    return v;
}

// The exit status when the program should stop at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    auto integer = [&](const char* name, long long low, long long high,
                       const char* what) -> std::optional<long long> {
        auto v = cli::ParseInteger(*args.Value(name), low, high);
        if (!v) {
            cli::UsageError(kProgram, std::string("--") + name + " takes " + what);
        }
        return v;
    };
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
        auto v = integer("seed", 0, 0xFFFFFFFFLL, "a number from 0 to 4294967295");
        if (!v) {
            return 2;
        }
        o.seed = static_cast<unsigned>(*v);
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

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += b;
    }
    return text;
}

std::string CsvField(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

class CsvLog {
  public:
    // Opens for appending; a new or empty file gets the header, an existing
    // one must have it (its rows are never mixed with other columns).
    bool Open(const std::string& path, std::string& error) {
        file_ = std::fopen(path.c_str(), "a+");
        if (file_ == nullptr) {
            error = std::strerror(errno);
            return false;
        }
        std::fseek(file_, 0, SEEK_SET);
        char line[256] = {};
        if (std::fgets(line, sizeof line, file_) == nullptr) {
            std::fseek(file_, 0, SEEK_END);
            if (std::fprintf(file_, "%s\n", kCsvHeader) < 0 || std::fflush(file_) != 0) {
                error = std::strerror(errno);
                return false;
            }
            return true;
        }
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
    bool Write(const std::string& time, int question, const char* event, int keypad,
               const std::string& keys) {
        if (file_ == nullptr) {
            return true;
        }
        return std::fprintf(file_, "%s,%d,%s,%d,%s\n", time.c_str(), question, event, keypad,
                            CsvField(keys).c_str()) > 0 &&
               std::fflush(file_) == 0;
    }

  private:
    FILE* file_ = nullptr;
};

// The screen: event lines, and the live counts of the open question. On a
// terminal the counts are one status line redrawn in place under the
// events; otherwise they are plain lines, at most one a second.
class Screen {
  public:
    explicit Screen(bool terminal) : terminal_(terminal) {}

    void Line(const std::string& text) {
        ClearStatus();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        dirty_ = true;
    }
    void Counts(const monitor::Lesson& lesson, bool force = false) {
        if (!dirty_ && !force) {
            return;
        }
        const auto now = Clock::now();
        if (!terminal_ && !force && now - lastPlain_ < std::chrono::seconds(1)) {
            return;
        }
        const std::string text = CountsText(lesson);
        if (terminal_) {
            std::printf("\r\033[K%s", text.c_str());
            shown_ = true;
        } else {
            if (text == lastText_ && !force) {
                dirty_ = false;
                return;
            }
            std::printf("%s\n", text.c_str());
            lastText_ = text;
            lastPlain_ = now;
        }
        std::fflush(stdout);
        dirty_ = false;
    }
    void ClearStatus() {
        if (terminal_ && shown_) {
            std::printf("\r\033[K");
            shown_ = false;
        }
    }

    static std::string CountsText(const monitor::Lesson& lesson) {
        const int q = lesson.Question();
        std::string text = "question " + std::to_string(q) + ": ";
        if (lesson.Keypads().empty()) {
            text += "no keypad heard yet";
        } else {
            text += std::to_string(lesson.Answered(q)) + " of " +
                    std::to_string(lesson.Keypads().size()) + " keypads answered";
        }
        for (const auto& [answer, n] : lesson.Counts(q)) {
            text += "  [" + answer + "] " + std::to_string(n);
        }
        if (lesson.Exams(q) > 0) {
            text += "  exams " + std::to_string(lesson.Exams(q));
        }
        return text;
    }

  private:
    bool terminal_;
    bool shown_ = false;
    bool dirty_ = true;
    Clock::time_point lastPlain_{};
    std::string lastText_;
};

void PrintQuestionSummary(const monitor::Lesson& lesson, int q, bool open = false) {
    std::printf("== question %d %s: %d keypads answered", q, open ? "still open" : "closed",
                lesson.Answered(q));
    if (lesson.Exams(q) > 0) {
        std::printf(", %d exam records", lesson.Exams(q));
    }
    std::printf("\n");
    for (const auto& [answer, n] : lesson.Counts(q)) {
        std::printf("  %-10s %4d  %s\n", answer.c_str(), n,
                    std::string(static_cast<size_t>(std::min(n, 60)), '#').c_str());
    }
}

void PrintFinalAnswers(const monitor::Lesson& lesson, int lastQuestion) {
    if (lesson.Finals().empty()) {
        return;
    }
    std::printf("== final answers per keypad\n  %6s", "keypad");
    for (int q = 1; q <= lastQuestion; ++q) {
        std::printf(" %7s", ("Q" + std::to_string(q)).c_str());
    }
    std::printf("\n");
    for (int keypad : lesson.Keypads()) {
        std::printf("  %6d", keypad);
        for (int q = 1; q <= lastQuestion; ++q) {
            std::string answer = "-";
            if (auto it = lesson.Finals().find(q); it != lesson.Finals().end()) {
                if (auto a = it->second.find(keypad); a != it->second.end()) {
                    answer = a->second;
                }
            }
            std::printf(" %7s", answer.c_str());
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
    const bool terminal = isatty(STDOUT_FILENO) != 0 && std::getenv("TERM") != nullptr &&
                          std::strcmp(std::getenv("TERM"), "dumb") != 0;
    std::setvbuf(stdout, nullptr, terminal ? _IONBF : _IOLBF, 0);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CsvLog csv;
    if (std::string error; !o.csvPath.empty() && !csv.Open(o.csvPath, error)) {
        std::fprintf(stderr, "keypad-monitor: cannot append to %s: %s\n", o.csvPath.c_str(),
                     error.c_str());
        return 1;
    }

    const unsigned seed =
        o.seed.value_or(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::unique_ptr<keylink::EmulatedReceiver> rx;
    std::thread plugger;
    std::unique_ptr<monitor::EmulatedClass> classroom;
    if (o.emulate > 0) {
        rx = std::make_unique<keylink::EmulatedReceiver>(/*plugged=*/o.plugAfter <= 0);
        std::printf("emulating a receiver with %d keypads and a teacher (seed %u)\n", o.emulate,
                    seed);
    }

    const auto started = Clock::now();
    auto timeUp = [&] {
        return o.duration > 0 &&
               Clock::now() - started >= std::chrono::duration<double>(o.duration);
    };

    Screen screen(terminal);
    monitor::Lesson lesson;
    bool csvFailed = false;
    auto log = [&](const std::string& time, int question, const char* event, int keypad,
                   const std::string& keys) {
        if (!csv.Write(time, question, event, keypad, keys) && !csvFailed) {
            screen.ClearStatus();
            std::fprintf(stderr, "keypad-monitor: writing %s failed: %s\n", o.csvPath.c_str(),
                         std::strerror(errno));
            csvFailed = true;
        }
    };
    {
        CCommunicationDevice device;
        device.InitialDevice();
        if (rx && o.plugAfter > 0) {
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
        while (device.SetChannelMode(o.channel) == 0) {
            if (!reported) {
                std::printf(
                    "no keypad receiver found (USB 0138:0138); plug it in, waiting... (Ctrl-C to "
                    "quit)\n");
                reported = true;
            }
            for (int i = 0; i < 25 && !g_stop.load() && !timeUp(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (g_stop.load() || timeUp()) {
                break;
            }
        }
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
            std::printf("== question 1 open\n");
            if (rx) {
                monitor::EmulatedClass::Plan plan;
                plan.keypads = o.emulate;
                plan.students = o.students;
                plan.exams = o.exams;
                plan.questions = o.questions;
                plan.seed = seed;
                classroom = std::make_unique<monitor::EmulatedClass>(*rx, plan);
            }
        }
        while (ready && !g_stop.load() && !timeUp()) {
            bool any = false;
            t_KeySetEvent keys{};
            while (device.GetStudentData(&keys) == 1) {
                any = true;
                const std::string time = Timestamp();
                const std::string answer = KeysText(keys);
                const int id = keys.nId;
                screen.Line(time + "  keypad " + std::to_string(id) + "  answer " + answer);
                lesson.Answer(id, answer);
                log(time, lesson.Question(), "answer", id, answer);
            }
            t_ExamEvent exam{};
            while (device.GetExamData(exam) == 1) {
                any = true;
                const std::string time = Timestamp();
                const int id = exam.nId;
                const std::string info = Hex(&exam.byInfo1, 1) + " " + Hex(&exam.byInfo2, 1);
                const std::string data = Hex(exam.abyData, sizeof exam.abyData);
                screen.Line(time + "  keypad " + std::to_string(id) + "  exam   info " + info +
                            "  data " + data.substr(0, 16) + "...");
                lesson.Exam(id);
                log(time, lesson.Question(), "exam", id, info + " " + data);
            }
            t_KeyEvent teacher{};
            if (device.GetTeacherData(&teacher) == 1) {
                any = true;
                const std::string time = Timestamp();
                const uint32_t word = static_cast<uint32_t>(teacher.nId);
                const int key = teacher.nKey;
                const int q = lesson.Question();
                char idText[16];
                std::snprintf(idText, sizeof idText, "%08X", word);
                screen.Line(time + "  TEACHER " + idText + "  key " + std::to_string(key));
                log(time, q, "teacher", static_cast<int>(word & 0xFFFFu), std::to_string(key));
                screen.ClearStatus();
                PrintQuestionSummary(lesson, q);
                lesson.NextQuestion();
                if (o.questions > 0 && q >= o.questions) {
                    break;
                }
                std::printf("== question %d open\n", lesson.Question());
            }
            screen.Counts(lesson);
            if (!any) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        screen.ClearStatus();
        g_stop.store(true);
        classroom.reset();
        if (plugger.joinable()) {
            plugger.join();
        }
        device.StopReceiveStudentData();
    }  // the device object (and its receiving thread) ends before the emulation
    rx.reset();

    // The question still open at the end counts when anything reached it.
    int last = lesson.Question();
    if (lesson.Answered(last) > 0 || lesson.Exams(last) > 0) {
        PrintQuestionSummary(lesson, last, /*open=*/true);
    } else {
        --last;
    }
    PrintFinalAnswers(lesson, last);
    return 0;
}
