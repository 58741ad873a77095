// Dictation of recorded human speech (Debian's pocketsphinx-testdata: five
// sentences read from a novel and five card names, 34 s in all), through
// CSpeechRecognition reading each recording as its input file, against
// pocketsphinx_continuous -infile with the same models on the same files.
//
// Figures per run over all recordings: word error rate against the
// transcriptions, and real-time factor (decoding time / audio time), in CPU
// time (all threads of ours, the child process of the command line; stable
// on a shared machine) and in wall time. Ours is
// timed from Init to the end of its input, with the models already loaded
// once (a kept decoder, as a host that dictates more than once has it). The
// command-line decoder loads its models for every file; that loading, timed
// on a file of silence, is subtracted from its times.
//
// Goals: word error rate no worse than the command line's; real-time factor
// at most 0.5.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "anchor_report.h"
#include "parlance/SpeechRecognition.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds used so far by this process (all its threads) or by its
// finished children.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and CPU time of one decoding.
struct Timing {
    double wall = 0, cpu = 0;
};

struct Recording {
    std::string path;
    std::vector<std::string> said;
    double seconds = 0;
};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        for (auto& c : w) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        words.push_back(w);
    }
    return words;
}

size_t EditDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The recordings of a folder with its transcription file ("<s> words </s> (id)").
void AddRecordings(const std::string& folder, const std::string& transcription,
                   std::vector<Recording>& out) {
    std::ifstream in(folder + "/" + transcription);
    static const std::regex line(R"(<s>(.*)</s>\s*\((.*)\))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) {
            continue;
        }
        Recording r;
        r.path = folder + "/" + m[2].str() + ".wav";
        r.said = Words(m[1].str());
        struct stat st {};
        if (stat(r.path.c_str(), &st) != 0) {
            continue;
        }
        r.seconds = static_cast<double>(st.st_size - 44) / (2 * 16000);
        out.push_back(std::move(r));
    }
}

const std::vector<Recording>& Recordings() {
    static const std::vector<Recording> recordings = [] {
        std::vector<Recording> all;
        AddRecordings(std::string(PARLANCE_SPEECH_TESTDATA) + "/librivox", "transcription", all);
        AddRecordings(std::string(PARLANCE_SPEECH_TESTDATA) + "/cards", "cards.transcription", all);
        return all;
    }();
    return recordings;
}

// The recogniser CSpeechRecognition uses (the first one listed).
const parlance::RecognizerToken* FirstRecognizer() {
    static const parlance::RecognizerToken* token = [] {
        platform::MessageWindow window;
        struct Found {
            const parlance::RecognizerToken* token = nullptr;
        } found;
        window.SetSendHandler(
            [](void* context, const platform::WindowMessage& m) -> intptr_t {
                auto* f = static_cast<Found*>(context);
                if (m.message == parlance::kCB_SETITEMDATA && f->token == nullptr) {
                    f->token = reinterpret_cast<const parlance::RecognizerToken*>(m.lparam);
                }
                return 0;
            },
            &found);
        CSpeechRecognition reco;
        reco.InitTokenList(&window, 1);
        return found.token;
    }();
    return token;
}

struct Score {
    size_t errors = 0, words = 0;
    double decode_seconds = 0, decode_cpu_seconds = 0, audio_seconds = 0;
    double Wer() const { return words == 0 ? 1 : double(errors) / double(words); }
    double Rtf() const { return audio_seconds == 0 ? 0 : decode_seconds / audio_seconds; }
    double CpuRtf() const { return audio_seconds == 0 ? 0 : decode_cpu_seconds / audio_seconds; }
};

std::map<std::string, Score> g_scores;

void Report(benchmark::State& state, const std::string& name, const Score& score) {
    g_scores[name] = score;
    state.counters["wer"] = score.Wer();
    state.counters["word_accuracy"] = 1 - score.Wer();
    state.counters["rtf"] = score.Rtf();
    state.counters["rtf_cpu"] = score.CpuRtf();
    state.counters["x_real_time_cpu"] =
        score.decode_cpu_seconds > 0 ? score.audio_seconds / score.decode_cpu_seconds : 0;
}

// One recording through CSpeechRecognition: what the host would print.
std::string DictateFile(const std::string& path, Timing& timing) {
    platform::MessageWindow window;
    CSpeechRecognition reco;
    auto start = Clock::now();
    double cpu_start = CpuSeconds(RUSAGE_SELF);
    if (reco.Init(&window, 0, platform::FromUtf8(path)) != 0 || !reco.IsDictationOn()) {
        return {};
    }
    std::string heard;
    auto take = [&] {
        while (window.Peek()) {
            wchar_t* text = nullptr;
            reco.GetText(&text, 0, 0xFFFFFFFEul);  // the words as recognised
            if (text != nullptr) {
                heard += platform::ToUtf8(text) + " ";
                delete[] text;
            }
        }
    };
    while (!reco.IsInputFinished()) {
        pollfd fd{window.EventFd(), POLLIN, 0};
        poll(&fd, 1, 5);
        take();
    }
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    timing.cpu = CpuSeconds(RUSAGE_SELF) - cpu_start;
    take();
    return heard;
}

void BM_CSpeechRecognition(benchmark::State& state) {
    if (FirstRecognizer() == nullptr) {
        state.SkipWithError("no recogniser installed");
        return;
    }
    Timing ignored;
    DictateFile(Recordings().front().path, ignored);  // loads the models once
    Score score;
    for (auto _ : state) {
        score = Score{};
        for (const auto& r : Recordings()) {
            Timing timing;
            std::string heard = DictateFile(r.path, timing);
            score.errors += EditDistance(r.said, Words(heard));
            score.words += r.said.size();
            score.decode_seconds += timing.wall;
            score.decode_cpu_seconds += timing.cpu;
            score.audio_seconds += r.seconds;
        }
    }
    Report(state, "CSpeechRecognition", score);
}

// pocketsphinx_continuous -infile on one file: its output and wall time.
std::string RunCli(const std::string& path, const std::vector<std::string>& settings,
                   Timing& timing) {
    const auto* token = FirstRecognizer();
    std::vector<std::string> argv = {"/usr/bin/pocketsphinx_continuous",
                                     "-infile",
                                     path,
                                     "-hmm",
                                     token->acoustic_model,
                                     "-lm",
                                     token->language_model,
                                     "-dict",
                                     token->dictionary,
                                     "-logfn",
                                     "/dev/null"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    auto start = Clock::now();
    double cpu_start = CpuSeconds(RUSAGE_CHILDREN);
    e2e::Finished done = e2e::Run(argv);
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    timing.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu_start;
    return done.status == 0 ? done.out : std::string();
}

void CliBenchmark(benchmark::State& state, const std::string& name,
                  const std::vector<std::string>& settings) {
    if (FirstRecognizer() == nullptr || access("/usr/bin/pocketsphinx_continuous", X_OK) != 0) {
        state.SkipWithError("pocketsphinx_continuous or the models are not installed");
        return;
    }
    // Its loading time: the least of three runs on half a second of silence.
    testsupport::TempDir dir;
    std::string silence = dir / "silence.wav";
    {
        std::string header = "RIFF";
        auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i)
                header += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        put(36 + 16000, 4);
        header += "WAVEfmt ";
        put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
        header += "data";
        put(16000, 4);
        header += std::string(16000, '\0');
        testsupport::WriteFile(silence, header);
    }
    Timing loading{1e9, 1e9};
    for (int i = 0; i < 3; ++i) {
        Timing timing;
        RunCli(silence, settings, timing);
        loading.wall = std::min(loading.wall, timing.wall);
        loading.cpu = std::min(loading.cpu, timing.cpu);
    }
    Score score;
    for (auto _ : state) {
        score = Score{};
        for (const auto& r : Recordings()) {
            Timing timing;
            std::string heard = RunCli(r.path, settings, timing);
            score.errors += EditDistance(r.said, Words(heard));
            score.words += r.said.size();
            score.decode_seconds += std::max(0.0, timing.wall - loading.wall);
            score.decode_cpu_seconds += std::max(0.0, timing.cpu - loading.cpu);
            score.audio_seconds += r.seconds;
        }
    }
    state.counters["loading_cpu_s"] = loading.cpu;
    Report(state, name, score);
}

void BM_PocketsphinxContinuous(benchmark::State& state) {
    CliBenchmark(state, "pocketsphinx_continuous", {});
}

// The command line with the search settings CSpeechRecognition uses.
void BM_PocketsphinxContinuousSameSearch(benchmark::State& state) {
    CliBenchmark(state, "pocketsphinx_continuous -fwdflat no", {"-fwdflat", "no"});
}

BENCHMARK(BM_CSpeechRecognition)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PocketsphinxContinuous)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PocketsphinxContinuousSameSearch)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int rc = benchsupport::RunWithRatios(
        argc, argv,
        {
            {"word accuracy vs pocketsphinx_continuous",
             "BM_CSpeechRecognition/iterations:1/real_time",
             "BM_PocketsphinxContinuous/iterations:1/real_time", "word_accuracy", 1.0},
            {"decoding speed vs pocketsphinx_continuous",
             "BM_CSpeechRecognition/iterations:1/real_time",
             "BM_PocketsphinxContinuous/iterations:1/real_time", "x_real_time_cpu"},
            {"word accuracy vs the same search settings",
             "BM_CSpeechRecognition/iterations:1/real_time",
             "BM_PocketsphinxContinuousSameSearch/iterations:1/real_time", "word_accuracy"},
        });
    std::printf("\n%-40s %8s %9s %10s\n", "dictation of the same recordings", "WER", "RTF(cpu)",
                "RTF(wall)");
    for (const auto& [name, score] : g_scores) {
        std::printf("%-40s %7.1f%% %9.2f %10.2f\n", name.c_str(), 100 * score.Wer(), score.CpuRtf(),
                    score.Rtf());
    }
    if (auto it = g_scores.find("CSpeechRecognition"); it != g_scores.end()) {
        std::printf("goal real-time factor (cpu) <= 0.5: %s\n",
                    it->second.CpuRtf() <= 0.5 ? "met" : "MISSED");
    }
    return rc;
}
