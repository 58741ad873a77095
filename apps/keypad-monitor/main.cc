// keypad-monitor: watch a classroom vote live.
//
// Opens the keypad receiver, sets its radio channel, switches on student key
// sets and/or exam records, and prints every record as it arrives. With
// --emulate N it runs against N emulated keypads answering at random, so it
// can be tried on any machine. See keylink/README.md.
#include <keylink/CommunicationDevice.h>
#include <keylink/EmulatedReceiver.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

struct Options {
    int channel = 1;
    std::optional<int> config;
    bool students = false;
    bool exams = false;
    std::string csvPath;
    int emulate = 0;  // number of emulated keypads; 0 = the real receiver
    double plugAfter = 0;
    double duration = 0;  // seconds; 0 = until Ctrl-C
    unsigned seed = 0;
    bool seeded = false;
};

void Usage(FILE* out) {
    std::fputs(
        "usage: keypad-monitor [options]\n"
        "  --channel N      radio channel of the receiver, 1 to 28 (default 1)\n"
        "  --config 0|1     send the receiver's configuration command (0x07 or 0x19)\n"
        "  --students       queue student key sets (the default when neither is given)\n"
        "  --exams          queue exam records\n"
        "  --csv FILE       append every answer to FILE with a millisecond timestamp\n"
        "  --emulate N      no hardware: N emulated keypads answering at random\n"
        "  --plug-after S   with --emulate: the receiver is plugged in after S seconds\n"
        "  --seed S         with --emulate: the random seed (default: from the clock)\n"
        "  --duration S     stop by itself after S seconds (default: run until Ctrl-C)\n"
        "  --help           this text\n"
        "On Ctrl-C it prints each keypad's final answer and a count per answer.\n",
        out);
}

bool ParseInt(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool ParseSeconds(const char* text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0) || v > 1e6) {
        return false;
    }
    out = v;
    return true;
}

// Returns the exit status when the program should stop at once.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "keypad-monitor: %s\n", what);
            return std::optional<int>(2);
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--channel") {
            const char* v = value();
            if (v == nullptr || !ParseInt(v, 1, 28, o.channel)) {
                return bad("--channel takes a channel from 1 to 28");
            }
        } else if (arg == "--config") {
            const char* v = value();
            int flag = 0;
            if (v == nullptr || !ParseInt(v, 0, 1, flag)) {
                return bad("--config takes 0 or 1");
            }
            o.config = flag;
        } else if (arg == "--students") {
            o.students = true;
        } else if (arg == "--exams") {
            o.exams = true;
        } else if (arg == "--csv") {
            const char* v = value();
            if (v == nullptr || *v == '\0') {
                return bad("--csv takes a file name");
            }
            o.csvPath = v;
        } else if (arg == "--emulate") {
            const char* v = value();
            if (v == nullptr || !ParseInt(v, 1, 65535, o.emulate)) {
                return bad("--emulate takes a number of keypads from 1 to 65535");
            }
        } else if (arg == "--plug-after") {
            const char* v = value();
            if (v == nullptr || !ParseSeconds(v, o.plugAfter)) {
                return bad("--plug-after takes a number of seconds");
            }
        } else if (arg == "--duration") {
            const char* v = value();
            if (v == nullptr || !ParseSeconds(v, o.duration)) {
                return bad("--duration takes a number of seconds");
            }
        } else if (arg == "--seed") {
            const char* v = value();
            int seed = 0;
            if (v == nullptr || !ParseInt(v, 0, 0x7FFFFFFF, seed)) {
                return bad("--seed takes a non-negative number");
            }
            o.seed = static_cast<unsigned>(seed);
            o.seeded = true;
        } else {
            std::fprintf(stderr, "keypad-monitor: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (!o.students && !o.exams) {
        o.students = true;
    }
    if (o.plugAfter > 0 && o.emulate == 0) {
        std::fprintf(stderr, "keypad-monitor: --plug-after needs --emulate\n");
        return 2;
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

std::string CsvField(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// N keypads in a classroom: every round each student answers once after a
// while (a few change their minds), most pick the right answer; the teacher's
// keypad starts a new round now and then.
class Classroom {
  public:
    Classroom(keylink::EmulatedReceiver& rx, int keypads, bool exams, unsigned seed)
        : rx_(rx), keypads_(keypads), exams_(exams), rng_(seed) {}

    void Run() {
        using namespace std::chrono;
        // Raw key codes of the keys valued 1 to 4.
        static constexpr uint8_t kRaw[] = {2, 9, 14, 3};
        while (!g_stop.load()) {
            const int right = std::uniform_int_distribution<int>(0, 3)(rng_);
            struct Press {
                double at;
                int keypad;
                int answer;
            };
            std::vector<Press> presses;
            std::uniform_real_distribution<double> when(0.3, 8.0);
            std::uniform_real_distribution<double> coin(0.0, 1.0);
            for (int k = 1; k <= keypads_; ++k) {
                const double t = when(rng_);
                presses.push_back({t, k, Pick(right, coin(rng_))});
                if (coin(rng_) < 0.15) {  // second thoughts
                    presses.push_back({t + when(rng_) / 2, k, Pick(right, coin(rng_))});
                }
            }
            std::sort(presses.begin(), presses.end(),
                      [](const Press& a, const Press& b) { return a.at < b.at; });
            const auto start = steady_clock::now();
            for (const Press& p : presses) {
                if (!SleepUntil(start +
                                duration_cast<steady_clock::duration>(duration<double>(p.at)))) {
                    return;
                }
                rx_.QueuePacket(keylink::EmulatedReceiver::StudentPacket(
                    static_cast<uint32_t>(p.keypad), {kRaw[p.answer]}));
                if (exams_ && coin(rng_) < 0.3) {
                    std::vector<uint8_t> data(56);
                    for (auto& b : data) {
                        b = static_cast<uint8_t>(rng_());
                    }
                    rx_.QueuePacket(keylink::EmulatedReceiver::ExamPacket(
                        static_cast<uint32_t>(p.keypad), 1, static_cast<uint8_t>(p.answer + 1),
                        data));
                }
            }
            if (!SleepUntil(steady_clock::now() + seconds(4))) {
                return;
            }
            rx_.QueuePacket(keylink::EmulatedReceiver::TeacherPacket(0x80000001, 0x000C));
        }
    }

  private:
    int Pick(int right, double roll) {
        if (roll < 0.55) {
            return right;
        }
        return std::uniform_int_distribution<int>(0, 3)(rng_);
    }

    static bool SleepUntil(std::chrono::steady_clock::time_point t) {
        while (std::chrono::steady_clock::now() < t) {
            if (g_stop.load()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !g_stop.load();
    }

    keylink::EmulatedReceiver& rx_;
    int keypads_;
    bool exams_;
    std::mt19937 rng_;
};

class CsvLog {
  public:
    bool Open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "a");
        if (file_ == nullptr) {
            return false;
        }
        std::fseek(file_, 0, SEEK_END);
        if (std::ftell(file_) == 0) {
            std::fputs("time,keypad,answer\n", file_);
        }
        return true;
    }
    ~CsvLog() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    bool Write(const std::string& time, int keypad, const std::string& answer) {
        if (file_ == nullptr) {
            return true;
        }
        return std::fprintf(file_, "%s,%d,%s\n", time.c_str(), keypad, CsvField(answer).c_str()) >
                   0 &&
               std::fflush(file_) == 0;
    }

  private:
    FILE* file_ = nullptr;
};

void PrintSummary(const std::map<int, std::string>& finals) {
    std::printf("\n== final answers (%zu keypads)\n", finals.size());
    for (const auto& [id, answer] : finals) {
        std::printf("  keypad %5d: %s\n", id, answer.c_str());
    }
    std::map<std::string, int> counts;
    for (const auto& [id, answer] : finals) {
        ++counts[answer];
    }
    std::printf("== count per answer\n");
    for (const auto& [answer, n] : counts) {
        std::printf("  %-10s %4d  %s\n", answer.c_str(), n,
                    std::string(static_cast<size_t>(std::min(n, 60)), '#').c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (auto status = ParseOptions(argc, argv, o)) {
        return *status;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CsvLog csv;
    if (!o.csvPath.empty() && !csv.Open(o.csvPath)) {
        std::fprintf(stderr, "keypad-monitor: cannot open %s for appending: %s\n",
                     o.csvPath.c_str(), std::strerror(errno));
        return 1;
    }

    const unsigned seed =
        o.seeded
            ? o.seed
            : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::unique_ptr<keylink::EmulatedReceiver> rx;
    std::thread classroom;
    std::thread plugger;
    if (o.emulate > 0) {
        rx = std::make_unique<keylink::EmulatedReceiver>(/*plugged=*/o.plugAfter <= 0);
        std::printf("emulating a receiver with %d keypads (seed %u)\n", o.emulate, seed);
    }

    const auto started = std::chrono::steady_clock::now();
    auto timeUp = [&] {
        return o.duration > 0 && std::chrono::steady_clock::now() - started >=
                                     std::chrono::duration<double>(o.duration);
    };

    std::map<int, std::string> finals;
    {
        CCommunicationDevice device;
        device.InitialDevice();
        if (rx && o.plugAfter > 0) {
            plugger = std::thread([&rx, &o] {
                const auto at =
                    std::chrono::steady_clock::now() + std::chrono::duration<double>(o.plugAfter);
                while (!g_stop.load() && std::chrono::steady_clock::now() < at) {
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
            std::printf("receiving %s; Ctrl-C ends and prints the result\n",
                        o.students && o.exams ? "key sets and exam records"
                        : o.students          ? "key sets"
                                              : "exam records");
            if (rx) {
                classroom = std::thread(
                    [&rx, &o, seed] { Classroom(*rx, o.emulate, o.exams, seed).Run(); });
            }
        }
        bool csvFailed = false;
        while (ready && !g_stop.load() && !timeUp()) {
            bool any = false;
            t_KeySetEvent keys{};
            while (device.GetStudentData(&keys) == 1) {
                any = true;
                const std::string time = Timestamp();
                const std::string answer = KeysText(keys);
                const int id = keys.nId;
                std::printf("%s  keypad %5d  answer  %s\n", time.c_str(), id, answer.c_str());
                finals[id] = answer;
                if (!csv.Write(time, id, answer) && !csvFailed) {
                    std::fprintf(stderr, "keypad-monitor: writing %s failed: %s\n",
                                 o.csvPath.c_str(), std::strerror(errno));
                    csvFailed = true;
                }
            }
            t_KeyEvent teacher{};
            if (device.GetTeacherData(&teacher) == 1) {
                any = true;
                std::printf("%s  TEACHER %08X  key %d\n", Timestamp().c_str(),
                            static_cast<uint32_t>(teacher.nId), static_cast<int>(teacher.nKey));
            }
            t_ExamEvent exam{};
            while (device.GetExamData(exam) == 1) {
                any = true;
                std::string hex;
                for (int i = 0; i < 8; ++i) {
                    char b[4];
                    std::snprintf(b, sizeof b, "%02X", exam.abyData[i]);
                    hex += b;
                }
                std::printf("%s  keypad %5d  exam    info %02X %02X  data %s...\n",
                            Timestamp().c_str(), static_cast<int>(exam.nId), exam.byInfo1,
                            exam.byInfo2, hex.c_str());
            }
            if (!any) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        g_stop.store(true);
        if (classroom.joinable()) {
            classroom.join();
        }
        if (plugger.joinable()) {
            plugger.join();
        }
        device.StopReceiveStudentData();
    }  // the device object (and its receiving thread) ends before the emulation
    rx.reset();

    if (o.students) {
        PrintSummary(finals);
    }
    return 0;
}
