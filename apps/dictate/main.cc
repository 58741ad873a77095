// dictate: listens to the default microphone (or reads a sound file) and
// prints each recognised phrase as it arrives.
//
// It is a host of CSpeechRecognition like any other: a MessageWindow receives
// the recogniser's notifications, and each one is answered by taking the
// queued phrases. The models, keyword spotting and grammars are those of
// pocketsphinx_continuous (-hmm, -dict, -lm, -keyphrase, -kws_threshold,
// -jsgf).
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "parlance/SpeechRecognition.h"
#include "platform/message_window.h"
#include "platform/text.h"

namespace {

const cli::Option kOptions[] = {
    {"wav", 'w', "FILE",
     "read speech from a sound file (WAV, MP3, OGG, FLAC...) instead of the microphone, then "
     "stop"},
    {"list", 'l', nullptr, "list the installed recognisers, numbered, and stop"},
    {"recognizer", 'r', "N", "use the Nth recogniser of --list (default: the first)"},
    {"model", 0, "DIR", "acoustic model folder (as pocketsphinx's -hmm)"},
    {"dict", 0, "FILE", "pronunciation dictionary (as pocketsphinx's -dict)"},
    {"lm", 0, "FILE", "language model (as pocketsphinx's -lm)"},
    {"keyphrase", 'k', "PHRASE", "listen for this phrase only (keyword spotting)"},
    {"threshold", 0, "X",
     "how sure a key phrase must be, e.g. 1e-20 (as -kws_threshold; lower hears more)"},
    {"jsgf", 'g', "FILE", "hear only what this JSGF grammar allows"},
    {"times", 't', nullptr,
     "print each phrase's start and end (seconds into the input) and confidence"},
    {"words", 0, nullptr, "print the words as recognised, without display forms"},
};

const cli::Program kProgram{
    "dictate",
    "[--wav FILE] [--recognizer N] [--model DIR] [--dict FILE] [--lm FILE] "
    "[--keyphrase PHRASE [--threshold X] | --jsgf FILE] [--times] [--words]  |  --list",
    "Listens to the default microphone and prints each recognised phrase as it\n"
    "arrives, until interrupted (Ctrl-C). With --wav it reads the file instead\n"
    "and stops at its end.",
    kOptions,
    "Recognisers are pocketsphinx models under TABULO_SPEECH_MODELS, else\n"
    "pocketsphinx's model folder. With --times each line is\n"
    "START END CONFIDENCE PHRASE. Exit status: 0 at the end of the input or on\n"
    "Ctrl-C, 1 when dictation cannot start, 2 on a usage error.\n"};

// Written by the signal handler and read by main's loop.
std::atomic<bool> g_interrupted{false};

// Does no more than set the flag, because little else is allowed inside a signal handler; stopping
// and the last printing are left to main.
void OnSignal(int) {
    g_interrupted = true;
}

// What InitTokenList puts into the "combo box": each description and its token.
struct Recognizers {
    // The two vectors run in parallel: the token at an index belongs to the description at the
    // same index.
    std::vector<std::wstring> descriptions;
    std::vector<const parlance::RecognizerToken*> tokens;
};

// Plays the combo box. An added string is copied and answered with its index, and a null token
// keeps the vectors equally long until kCB_SETITEMDATA names that index in wparam and brings the
// token. An index out of range is ignored, and other messages get 0.
intptr_t CollectItem(void* context, const platform::WindowMessage& message) {
    auto& list = *static_cast<Recognizers*>(context);
    if (message.message == parlance::kCB_ADDSTRING) {
        list.descriptions.emplace_back(reinterpret_cast<const wchar_t*>(message.lparam));
        list.tokens.push_back(nullptr);
        return static_cast<intptr_t>(list.descriptions.size() - 1);
    }
    if (message.message == parlance::kCB_SETITEMDATA && message.wparam < list.tokens.size()) {
        list.tokens[message.wparam] =
            reinterpret_cast<const parlance::RecognizerToken*>(message.lparam);
    }
    return 0;
}

// The installed recognisers; nothing (with a message) when none can be had.
std::optional<Recognizers> Installed() {
    platform::MessageWindow window;
    Recognizers list;
    // The handler must be in place before InitTokenList, because the items reach the list through
    // it alone.
    window.SetSendHandler(&CollectItem, &list);
    CSpeechRecognition reco;
    long result = reco.InitTokenList(&window, 1);
    if (result == parlance::kSPERR_NO_MORE_ITEMS) {
        std::fprintf(stderr, "dictate: no speech recognizer is installed\n");
        return std::nullopt;
    }
    if (result != parlance::kS_OK) {
        // The code is a long, 64 bits wide on 64-bit Linux, so a negative one would print with
        // eight extra f's; the mask keeps the low 32 bits.
        std::fprintf(stderr, "dictate: the recognisers cannot be listed (0x%08lx)\n",
                     static_cast<unsigned long>(result) & 0xFFFFFFFFul);
        return std::nullopt;
    }
    return list;
}

// Prints every phrase waiting; false when none was.
bool PrintPhrases(platform::MessageWindow& window, CSpeechRecognition& reco, bool words,
                  bool times) {
    // The messages merely say that something is waiting, so they are dropped and the phrases
    // fetched from the recogniser. Emptying the queue first matters: a phrase that arrives after
    // it leaves a message that wakes the next poll, whereas in the other order that message could
    // be thrown away with the phrase still unread.
    while (window.Peek()) {
    }
    std::vector<parlance::Phrase> phrases;
    reco.GetPhrases(phrases);
    for (const auto& phrase : phrases) {
        std::string text = platform::ToUtf8(words ? phrase.words : phrase.text);
        if (times) {
            std::printf("%.2f %.2f %.3f %s\n", phrase.start, phrase.end, phrase.confidence,
                        text.c_str());
        } else {
            std::printf("%s\n", text.c_str());
        }
    }
    // Into a pipe or file stdout is buffered in blocks, and without the flush phrases would be
    // held back instead of appearing as they arrive.
    std::fflush(stdout);
    return !phrases.empty();
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    // An unquoted phrase ends up here: "-k good morning" takes "good" as the phrase and leaves
    // "morning" as a stray argument.
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    if (args.Has("list")) {
        // Names every option of the table except --list itself; an option added to the table has
        // to be added here too.
        for (const char* other : {"wav", "recognizer", "model", "dict", "lm", "keyphrase",
                                  "threshold", "jsgf", "times", "words"}) {
            if (args.Has(other)) {
                return cli::UsageError(kProgram, "--list takes no other option");
            }
        }
        auto list = Installed();
        if (!list) {
            return 1;
        }
        // Numbers start at 1 for the user, and --recognizer takes the one off again.
        for (size_t i = 0; i < list->descriptions.size(); ++i) {
            std::printf("%zu  %s\n", i + 1, platform::ToUtf8(list->descriptions[i]).c_str());
        }
        return 0;
    }
    // An empty setting below is the same as an option not given, so "--wav=" would quietly turn to
    // the microphone. --threshold and --recognizer are missing here because their number checks
    // refuse an empty value themselves.
    for (const char* name : {"wav", "model", "dict", "lm", "keyphrase", "jsgf"}) {
        if (auto value = args.Value(name); value && value->empty()) {
            return cli::UsageError(kProgram, std::string("--") + name + " needs a value");
        }
    }
    if (args.Has("keyphrase") && args.Has("jsgf")) {
        return cli::UsageError(kProgram, "give only one of --keyphrase and --jsgf");
    }
    parlance::RecognizerSettings settings;
    if (auto threshold = args.Value("threshold")) {
        if (!args.Has("keyphrase")) {
            return cli::UsageError(kProgram, "--threshold goes with --keyphrase");
        }
        char* end = nullptr;
        errno = 0;
        double value = std::strtod(threshold->c_str(), &end);
        // For empty text strtod leaves end on the closing null, so that needs its own test.
        // !(value > 0) also refuses NaN, for which every comparison is false, isfinite refuses
        // "inf", and errno catches numbers out of range such as 1e400.
        if (threshold->empty() || *end != '\0' || errno != 0 || !(value > 0) ||
            !std::isfinite(value)) {
            return cli::UsageError(kProgram, "--threshold takes a number above 0, e.g. 1e-20");
        }
        settings.keyphrase_threshold = value;
    }
    std::optional<long long> number;
    if (auto text = args.Value("recognizer")) {
        // Text that is no number is a usage error, exit 2. The upper bound here is only a coarse
        // one; a number beyond the installed recognisers is found below and exits 1.
        if (!(number = cli::ParseInteger(*text, 1, 1000000))) {
            return cli::UsageError(kProgram, "--recognizer takes a number of dictate --list");
        }
        auto list = Installed();
        if (!list) {
            return 1;
        }
        if (static_cast<size_t>(*number) > list->tokens.size()) {
            std::fprintf(stderr, "dictate: there is no recogniser %lld (see dictate --list)\n",
                         *number);
            return 1;
        }
        // The number is at least 1 and at most the size of the list, so the index is in range:
        // "--recognizer 1" picks token 0.
        settings.recognizer = list->tokens[static_cast<size_t>(*number - 1)];
    }
    // File names are used as the bytes they are (UTF-8 or not).
    auto wav = args.Value("wav");
    // wav stays an optional besides being copied, since the messages below use it to tell a file
    // from the microphone.
    settings.audio_file = wav.value_or("");
    settings.acoustic_model = args.ValueOr("model", "");
    settings.dictionary = args.ValueOr("dict", "");
    settings.language_model = args.ValueOr("lm", "");
    settings.keyphrase = args.ValueOr("keyphrase", "");
    settings.grammar = args.ValueOr("jsgf", "");

    // Declared before reco, and so destroyed after it: the recogniser is given this window's
    // address and must not outlive it.
    platform::MessageWindow window;
    CSpeechRecognition reco;
    std::fprintf(stderr, "dictate: loading the recogniser...\n");
    long init = reco.Init(&window, 0, settings);
    // Both are asked: a zero result counts as a start only if dictation is also on.
    if (init != 0 || !reco.IsDictationOn()) {
        std::string error = platform::ToUtf8(reco.GetErrorString());
        std::fprintf(stderr, "dictate: %s\n",
                     error.empty() ? "dictation cannot start" : error.c_str());
        return 1;
    }
    // The microphone text has no %s; the extra empty argument is then simply ignored, as printf
    // allows.
    std::fprintf(stderr, wav ? "dictate: reading %s\n" : "dictate: listening (Ctrl-C stops)\n",
                 wav ? wav->c_str() : "");

    // Up to here Ctrl-C ends the program by the default action, even while the models load. From
    // now on it sets the flag and the loop winds down in order.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    bool words = args.Has("words");
    bool times = args.Has("times");
    while (!g_interrupted) {
        // The 200 ms limit bounds how long a signal that falls between the loop's test and poll
        // goes unnoticed, and lets the end of the input be seen without a message. The result of
        // poll isn't needed, because looking for phrases when there are none does no harm.
        pollfd fd{window.EventFd(), POLLIN, 0};
        poll(&fd, 1, 200);
        PrintPhrases(window, reco, words, times);
        // The file was read to its end, or the input failed.
        if (reco.IsInputFinished()) {
            break;
        }
    }
    // Stopping comes before the last fetch, so that phrases queued since the loop's last look, or
    // during the stop, are still printed.
    reco.Stop();
    PrintPhrases(window, reco, words, times);
    // An input that failed part-way: what was heard before is printed above.
    if (std::string error = platform::ToUtf8(reco.GetErrorString()); !error.empty()) {
        std::fprintf(stderr, "dictate: %s: %s\n", wav ? wav->c_str() : "the microphone",
                     error.c_str());
        return 1;
    }
    return 0;
}
