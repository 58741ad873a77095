// dictate: listens to the default microphone (or reads a WAV file) and prints
// each recognised phrase as it arrives.
//
// It is a host of CSpeechRecognition like any other: a MessageWindow receives
// the recogniser's notifications, and each one is answered with GetText.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "options.h"
#include "parlance/SpeechRecognition.h"
#include "platform/message_window.h"
#include "platform/text.h"

namespace {

const cli::Option kOptions[] = {
    {"wav", 'w', "FILE", "read speech from a WAV file instead of the microphone, then stop"},
    {"list", 'l', nullptr, "list the installed recognisers and stop"},
    {"words", 0, nullptr, "print the words as recognised, without display forms"},
};

const cli::Program kProgram{
    "dictate", "[--wav FILE] [--words] | --list",
    "Listens to the default microphone and prints each recognised phrase as it\n"
    "arrives, until interrupted (Ctrl-C). With --wav it reads the file instead\n"
    "and stops at its end.",
    kOptions,
    "Recognisers are pocketsphinx models under TABULO_SPEECH_MODELS, else\n"
    "pocketsphinx's model folder; the first one listed is used.\n"};

std::atomic<bool> g_interrupted{false};

void OnSignal(int) {
    g_interrupted = true;
}

// Collects what InitTokenList puts into the "combo box".
intptr_t PrintItem(void* /*context*/, const platform::WindowMessage& message) {
    static intptr_t count = 0;
    if (message.message == parlance::kCB_ADDSTRING) {
        auto* text = reinterpret_cast<const wchar_t*>(message.lparam);
        std::printf("%s\n", platform::ToUtf8(text).c_str());
        return count++;
    }
    return 0;
}

int List() {
    platform::MessageWindow window;
    window.SetSendHandler(&PrintItem, nullptr);
    CSpeechRecognition reco;
    long result = reco.InitTokenList(&window, 1);
    if (result == parlance::kSPERR_NO_MORE_ITEMS) {
        std::fprintf(stderr, "dictate: no speech recognizer is installed\n");
        return 1;
    }
    if (result != parlance::kS_OK) {
        std::fprintf(stderr, "dictate: the recognisers cannot be listed (0x%08lx)\n",
                     static_cast<unsigned long>(result) & 0xFFFFFFFFul);
        return 1;
    }
    return 0;
}

// Prints every recognition waiting; false when none was.
bool PrintRecognitions(platform::MessageWindow& window, CSpeechRecognition& reco, bool words) {
    bool printed = false;
    while (auto message = window.Peek()) {
        if (message->message != parlance::kWM_RECOEVENT) {
            continue;
        }
        wchar_t* text = nullptr;
        reco.GetText(&text, 0, words ? 0xFFFFFFFEul : parlance::kSP_GETWHOLEPHRASE);
        if (text != nullptr) {
            std::printf("%s\n", platform::ToUtf8(text).c_str());
            std::fflush(stdout);
            delete[] text;
            printed = true;
        }
    }
    return printed;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    if (args.Has("list")) {
        if (args.Has("wav") || args.Has("words")) {
            return cli::UsageError(kProgram, "--list takes no other option");
        }
        return List();
    }
    auto wav = args.Value("wav");
    if (wav && wav->empty()) {
        return cli::UsageError(kProgram, "--wav needs a file name");
    }

    platform::MessageWindow window;
    CSpeechRecognition reco;
    std::fprintf(stderr, "dictate: loading the recogniser...\n");
    long init = wav ? reco.Init(&window, 0, *wav) : reco.Init(&window, 0);
    if (init != 0 || !reco.IsDictationOn()) {
        std::string error = platform::ToUtf8(reco.GetErrorString());
        std::fprintf(stderr, "dictate: %s\n",
                     error.empty() ? "dictation cannot start" : error.c_str());
        return 1;
    }
    std::fprintf(stderr, wav ? "dictate: reading %s\n" : "dictate: listening (Ctrl-C stops)\n",
                 wav ? wav->c_str() : "");

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    bool words = args.Has("words");
    while (!g_interrupted) {
        pollfd fd{window.EventFd(), POLLIN, 0};
        poll(&fd, 1, 200);
        PrintRecognitions(window, reco, words);
        if (wav && reco.IsInputFinished()) {
            break;
        }
    }
    reco.Stop();
    PrintRecognitions(window, reco, words);
    return 0;
}
