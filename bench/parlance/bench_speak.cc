// Speech synthesis, for a 200-word English text, against espeak-ng in the
// same run:
//
//   BM_SpeakToFirstSample   Speak() until the first sample reaches the audio
//                           sink (the recording test sink stands in for the
//                           sound card); goal: within 50 ms.
//   BM_EspeakFirstByte      anchor: `espeak-ng --stdout` started until its
//                           first sample arrives on the pipe.
//   BM_SynthesizeText       our synthesis of the whole text into a WAV file
//                           (SpeakToWaveFile: the samples streamed to a new
//                           file that replaces the old one) ...
//   BM_SpeakText            ... and spoken (Speak: the speech thread hands the
//                           samples to the audio pipeline, which plays them
//                           into the test sink, here not paced by a clock),
//   BM_EspeakLibrary        each against espeak-ng's library synthesising the
//                           same text with the same voice, rate and sample
//                           format into a callback that only counts the
//                           samples, and
//   BM_EspeakStdout         against `espeak-ng --stdout` (whole process);
//                           goal: at most 1.1 x espeak-ng's own time.
//
//   BM_SpeakWavProcess      `speak --wav` on 3,000 characters, as a process ...
//   BM_EspeakWavProcess     ... against `espeak-ng -w` on the same text: CPU
//                           time at most 1.1 x, peak memory at most 2 x.
//   BM_SpeakListProcess     `speak --list` start to end ...
//   BM_EspeakVoicesProcess  ... against `espeak-ng --voices`: at most 2 x.
//
// The counter "rtf" is seconds of work per second of speech. Every ratio is
// printed so that above 1 is better than the anchor (times and memory
// inverted); each goal says how far below 1 it may go.
//
// On a shared machine the load changes between one benchmark and the next;
//   bench_speak --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// runs the benchmarks in turns and compares the medians.
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "anchor_report.h"
#include "parlance/VoiceSpeak.h"
#include "platform/text.h"

extern char** environ;

namespace {

const wchar_t kVoicePath[] =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\English (America)";
const char kEspeakVoice[] = "en-us";

// 200 words.
const char kText[] =
    "Good morning, everyone. Today we are going to talk about the water cycle, which is one of "
    "the most important processes on our planet. Water from oceans, lakes and rivers is warmed "
    "by the sun and rises into the air as vapour. High in the sky, the vapour cools down and "
    "forms tiny drops that gather into clouds. When the drops grow heavy enough, they fall back "
    "to the ground as rain, snow or hail. Some of this water soaks into the soil and feeds the "
    "plants, while the rest flows over the land into streams and rivers, and finally back into "
    "the sea. Then the whole journey begins again. Please open your books at page forty two and "
    "look at the picture of the cycle. Can you find the arrows that show evaporation and "
    "condensation? Work with the person next to you and write down three places where you have "
    "seen water change its form at home or at school. You have ten minutes for this task. When "
    "you are ready, press the button on your keypad, and we will compare the answers together. "
    "Remember that there are no silly questions, so ask whenever something is not clear. Let us "
    "begin now.";

std::string g_dir;

std::string SinkFile() {
    return g_dir + "/played.wav";
}

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this thread and of the waited-for children, in seconds.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 +
           static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
           static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
}

struct Work {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = CpuSeconds();
};

// Seconds of speech per iteration; seconds of work (wall and CPU) per second
// of speech ("rtf", "cpu_rtf"), and its inverse for the ratio to the anchor.
void SetCounters(benchmark::State& state, const Work& start, double speech) {
    double wall = Seconds(std::chrono::steady_clock::now() - start.wall);
    double cpu = CpuSeconds() - start.cpu;
    state.counters["speech_s"] = speech / static_cast<double>(state.iterations());
    state.counters["rtf"] = speech > 0 ? wall / speech : 0;
    state.counters["cpu_rtf"] = speech > 0 ? cpu / speech : 0;
    state.counters["speech_per_cpu_s"] = cpu > 0 ? speech / cpu : 0;
}

CVoiceSpeak* Speaker() {
    static CVoiceSpeak* speaker = [] {
        CVoiceSpeak* s = CVoiceSpeak::GetInstance();
        s->SetSessionVolume(50);
        return s;
    }();
    return speaker;
}

void BM_SpeakToFirstSample(benchmark::State& state) {
    CVoiceSpeak* speaker = Speaker();
    if (!speaker->IsReady()) {
        state.SkipWithError("no audio output (is the test sink plugin built?)");
        return;
    }
    const std::wstring text = platform::FromUtf8(kText);
    const std::wstring voice = kVoicePath;
    // Load the voice before timing.
    speaker->Speak(L"Ready.", voice);
    speaker->WaitUntilDone(5000);
    for (auto _ : state) {
        off_t before = FileSize(SinkFile());
        auto start = std::chrono::steady_clock::now();
        speaker->Speak(text.c_str(), voice);
        while (FileSize(SinkFile()) == before) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
                state.SkipWithError("no sample reached the sink");
                return;
            }
        }
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
        speaker->Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Starts `espeak-ng --stdout` on the text; returns its pid and the read end
// of its output.
pid_t StartEspeak(int& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {"espeak-ng", "--stdout", "-v", kEspeakVoice, kText, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "espeak-ng", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
    return pid;
}

// Reads the child's output to its end; returns the byte count.
size_t Drain(int fd, size_t already) {
    char buffer[65536];
    size_t total = already;
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        total += static_cast<size_t>(n);
    }
    return total;
}

void BM_EspeakFirstByte(benchmark::State& state) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int fd = -1;
        pid_t pid = StartEspeak(fd);
        if (pid < 0) {
            state.SkipWithError("espeak-ng cannot be started");
            return;
        }
        // The 44-byte header comes first; the first sample follows it.
        char buffer[4096];
        size_t got = 0;
        while (got <= 44) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
        Drain(fd, got);
        close(fd);
        waitpid(pid, nullptr, 0);
    }
}

void BM_EspeakStdout(benchmark::State& state) {
    double speech = 0;
    Work start;
    for (auto _ : state) {
        int fd = -1;
        pid_t pid = StartEspeak(fd);
        if (pid < 0) {
            state.SkipWithError("espeak-ng cannot be started");
            return;
        }
        size_t bytes = Drain(fd, 0);
        close(fd);
        waitpid(pid, nullptr, 0);
        speech += static_cast<double>(bytes - 44) / 2 / 22050;
    }
    SetCounters(state, start, speech);
}

void BM_SynthesizeText(benchmark::State& state) {
    CVoiceSpeak* speaker = Speaker();
    const std::wstring text = platform::FromUtf8(kText);
    const std::wstring file = platform::FromUtf8(g_dir + "/text.wav");
    double speech = 0;
    Work start;
    for (auto _ : state) {
        if (speaker->SpeakToWaveFile(text.c_str(), kVoicePath, 100, 0, file) != 0) {
            state.SkipWithError("synthesis failed");
            return;
        }
        speech += static_cast<double>(FileSize(g_dir + "/text.wav") - 44) / 2 / 22050;
    }
    SetCounters(state, start, speech);
}

// CPU time of the whole process (every thread) apart from the calling one.
double OtherThreadsCpuSeconds() {
    timespec process{}, thread{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
    return static_cast<double>(process.tv_sec - thread.tv_sec) +
           static_cast<double>(process.tv_nsec - thread.tv_nsec) / 1e9;
}

// Speak() of the whole text, through the speech thread and the audio
// pipeline into the test sink, until the last sample has reached it. The
// sink takes the samples as they come (it does not pace them as a sound card
// would), so wall and CPU time are those of synthesis and hand-over. CPU
// time is that of every thread but this one, which only watches the sink.
void BM_SpeakText(benchmark::State& state) {
    CVoiceSpeak* speaker = Speaker();
    const std::wstring text = platform::FromUtf8(kText);
    std::string wav;
    if (speaker->SpeakToWave(text.c_str(), kVoicePath, 100, 0, wav) != 0) {
        state.SkipWithError("synthesis failed");
        return;
    }
    const off_t bytes = static_cast<off_t>(wav.size() - 44);
    // A new output, whose sink is made with the setting.
    speaker->Release();
    setenv("TABULO_TEST_SINK_SYNC", "0", 1);
    speaker->Init();
    speaker->SetSessionVolume(100);
    speaker->Speak(L"Ready.", kVoicePath);
    speaker->WaitUntilDone(5000);
    double speech = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        off_t target = FileSize(SinkFile()) + bytes;
        auto start = std::chrono::steady_clock::now();
        double cpu_start = OtherThreadsCpuSeconds();
        speaker->Speak(text.c_str(), kVoicePath);
        // espeak-ng's output of a text varies by a few milliseconds from one
        // run to the next: the speech is in once the sink has nearly the
        // length and takes no more.
        const off_t nearly = target - 22050 * 2 / 10;
        off_t seen = 0;
        for (off_t now; (now = FileSize(SinkFile())) < nearly || now != seen; seen = now) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
                state.SkipWithError("the speech did not reach the sink");
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        auto end = std::chrono::steady_clock::now();
        cpu += OtherThreadsCpuSeconds() - cpu_start;
        wall += Seconds(end - start);
        state.SetIterationTime(Seconds(end - start));
        speech += static_cast<double>(FileSize(SinkFile()) - (target - bytes)) / 2 / 22050;
    }
    speaker->Release();
    unsetenv("TABULO_TEST_SINK_SYNC");
    speaker->Init();
    speaker->SetSessionVolume(50);
    state.counters["speech_s"] = speech / static_cast<double>(state.iterations());
    state.counters["rtf"] = speech > 0 ? wall / speech : 0;
    state.counters["cpu_rtf"] = speech > 0 ? cpu / speech : 0;
    state.counters["speech_per_cpu_s"] = cpu > 0 ? speech / cpu : 0;
}

// A program run to its end with its output thrown away: wall time, CPU time
// and peak memory of the program alone (GNU time's figures, 10 ms steps of
// CPU time).
struct ChildRun {
    double wall = 0, cpu = 0, peak_mb = 0;
    bool ok = false;
};

ChildRun RunChild(const std::vector<std::string>& args) {
    ChildRun run;
    // GNU time reports the program's CPU time and peak memory. A child spawned
    // straight from this process would report this process's memory as its
    // peak (the peak survives exec, and a spawned child starts on its
    // parent's memory); time's own child starts on time's few pages.
    const std::string report = g_dir + "/time.txt";
    std::vector<std::string> full = {"/usr/bin/time", "-f", "%U %S %M", "-o", report};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const auto& a : full) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.wall = Seconds(std::chrono::steady_clock::now() - start);
    double user = 0, system = 0, peak_kb = 0;
    FILE* f = std::fopen(report.c_str(), "r");
    bool parsed = f != nullptr && std::fscanf(f, "%lf %lf %lf", &user, &system, &peak_kb) == 3;
    if (f != nullptr) {
        std::fclose(f);
    }
    run.cpu = user + system;
    run.peak_mb = peak_kb / 1024;
    run.ok = parsed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Runs the program once per iteration. Counters: "runs_per_cpu_s" (runs per
// second of the child's CPU time) and "runs_per_peak_gb" (the inverse of its
// peak memory), so that a ratio above 1 is better, as for times.
void MeasureProcess(benchmark::State& state, const std::vector<std::string>& args) {
    double cpu = 0, peak = 0;
    for (auto _ : state) {
        ChildRun run = RunChild(args);
        if (!run.ok) {
            state.SkipWithError((args[0] + " failed").c_str());
            return;
        }
        state.SetIterationTime(run.wall);
        cpu += run.cpu;
        peak = std::max(peak, run.peak_mb);
    }
    state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
    state.counters["peak_mb"] = peak;
    state.counters["runs_per_cpu_s"] = cpu > 0 ? static_cast<double>(state.iterations()) / cpu : 0;
    state.counters["runs_per_peak_gb"] = peak > 0 ? 1024 / peak : 0;
}

// 3,000 characters of the text, cut at a word.
std::string LongTextFile() {
    std::string text;
    while (text.size() < 3000) {
        text += std::string(kText) + " ";
    }
    text.resize(text.rfind(' ', 3000));
    std::string path = g_dir + "/long.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return path;
}

void BM_SpeakWavProcess(benchmark::State& state) {
    MeasureProcess(state, {TABULO_SPEAK_PROGRAM, "--voice", kEspeakVoice, "--wav",
                           g_dir + "/speak.wav", "-f", LongTextFile()});
}

void BM_EspeakWavProcess(benchmark::State& state) {
    MeasureProcess(state, {"espeak-ng", "-v", kEspeakVoice, "-w", g_dir + "/espeak.wav", "-f",
                           LongTextFile()});
}

void BM_SpeakListProcess(benchmark::State& state) {
    MeasureProcess(state, {TABULO_SPEAK_PROGRAM, "--list"});
}

void BM_EspeakVoicesProcess(benchmark::State& state) {
    MeasureProcess(state, {"espeak-ng", "--voices"});
}

size_t g_library_samples = 0;
int CountSamples(short* samples, int count, espeak_EVENT*) {
    if (samples != nullptr && count > 0) {
        g_library_samples += static_cast<size_t>(count);
    }
    return 0;
}

// espeak-ng's own library as the speech object uses it (the same engine,
// started by it), synthesising into a callback that counts the samples. The
// voice is loaded before timing, as the speech object's is; the speech
// object sets its callback again for each text, so the runs may interleave.
void BM_EspeakLibrary(benchmark::State& state) {
    Speaker();
    espeak_SetSynthCallback(CountSamples);
    espeak_SetVoiceByName("gmw/en-US");
    double speech = 0;
    Work start;
    for (auto _ : state) {
        espeak_SetSynthCallback(CountSamples);
        espeak_SetParameter(espeakRATE, espeakRATE_NORMAL, 0);
        g_library_samples = 0;
        espeak_Synth(kText, sizeof kText, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        speech += static_cast<double>(g_library_samples) / 22050;
    }
    SetCounters(state, start, speech);
}

}  // namespace

BENCHMARK(BM_SpeakToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EspeakFirstByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SynthesizeText)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SpeakText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EspeakStdout)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EspeakLibrary)->Unit(benchmark::kMillisecond)->Iterations(10);
// The programs side by side, each run the same number of times.
BENCHMARK(BM_SpeakWavProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EspeakWavProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SpeakListProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EspeakVoicesProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
    char dir[] = "/tmp/bench-speak-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    g_dir = dir;
    std::filesystem::create_directories(g_dir + "/Locale");
    setenv("TABULO_HOME", (g_dir + "/").c_str(), 1);
    setenv("TABULO_TEST_SINK_FILE", SinkFile().c_str(), 1);
    setenv("GST_PLUGIN_PATH", TABULO_TEST_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", TABULO_TEST_GST_PLUGIN_DIR "/registry.bin", 1);
    int code = benchsupport::RunWithRatios(
        argc, argv,
        {
            {"first sample: espeak-ng --stdout / Speak",
             "BM_SpeakToFirstSample/iterations:20/manual_time",
             "BM_EspeakFirstByte/iterations:20/manual_time", "real_time", 1 / 1.5},
            {"synthesis wall: espeak-ng library / ours", "BM_SynthesizeText/iterations:10",
             "BM_EspeakLibrary/iterations:10", "real_time", 1 / 1.1},
            {"synthesis CPU: ours / espeak-ng library", "BM_SynthesizeText/iterations:10",
             "BM_EspeakLibrary/iterations:10", "speech_per_cpu_s", 1 / 1.1},
            {"speaking wall: espeak-ng library / ours", "BM_SpeakText/iterations:10/manual_time",
             "BM_EspeakLibrary/iterations:10", "real_time", 1 / 1.1},
            {"speaking CPU: ours / espeak-ng library", "BM_SpeakText/iterations:10/manual_time",
             "BM_EspeakLibrary/iterations:10", "speech_per_cpu_s", 1 / 1.1},
            {"synthesis wall: espeak-ng --stdout / ours", "BM_SynthesizeText/iterations:10",
             "BM_EspeakStdout/iterations:10", "real_time", 1 / 1.1},
            {"synthesis CPU: ours / espeak-ng --stdout", "BM_SynthesizeText/iterations:10",
             "BM_EspeakStdout/iterations:10", "speech_per_cpu_s", 1 / 1.1},
            {"3000-char WAV CPU: espeak-ng -w / speak --wav",
             "BM_SpeakWavProcess/iterations:10/manual_time",
             "BM_EspeakWavProcess/iterations:10/manual_time", "runs_per_cpu_s", 1 / 1.1},
            {"3000-char WAV peak memory: espeak-ng -w / speak",
             "BM_SpeakWavProcess/iterations:10/manual_time",
             "BM_EspeakWavProcess/iterations:10/manual_time", "runs_per_peak_gb", 1 / 2.0},
            {"start-up: espeak-ng --voices / speak --list",
             "BM_SpeakListProcess/iterations:20/manual_time",
             "BM_EspeakVoicesProcess/iterations:20/manual_time", "real_time", 1 / 2.0},
        });
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return code;
}
