// speak: reads text aloud, for a person at a terminal.
//
//   speak --list
//   speak [--voice NAME | --girl | --boy] [--rate N] [--volume N] [--wav FILE] TEXT...
//
// Speaks with the default girl voice unless told otherwise, and waits until
// the speech has been played. With --wav the speech goes into a WAV file
// instead (no audio output needed). The default voices, volume and reading
// speed come from Locale/SystemConfig.ini under the installation folder
// (--home, else TABULO_HOME, else the program's folder); --rate and --volume
// apply to this run only and change no setting.
#include <parlance/VoiceSpeak.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <list>
#include <optional>
#include <string>

#include "options.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace {

const cli::Option kOptions[] = {
    {"list", 'l', nullptr, "list the voices with their gender and whether they speak Chinese"},
    {"voice", 'v', "NAME", "speak with the voice of this name (see --list)"},
    {"girl", 'g', nullptr, "speak with the default girl voice (the default)"},
    {"boy", 'b', nullptr, "speak with the default boy voice"},
    {"rate", 'r', "N",
     "speaking rate from -9 (slowest) to 9 (fastest); default: the reading speed"},
    {"volume", 0, "N", "volume from 0 to 100; default: the volume setting"},
    {"wav", 'w', "FILE",
     "write the speech to a WAV file instead of playing it (- for standard output)"},
    {"stdout", 0, nullptr, "write the speech to standard output as a WAV file"},
    {"home", 0, "DIR", "installation folder holding Locale/SystemConfig.ini"},
};

const cli::Program kProgram{
    "speak", "[--voice NAME | --girl | --boy] [--rate N] [--volume N] [--wav FILE] TEXT...",
    "Reads TEXT aloud (\"-\" reads it from standard input) and waits until it has been\n"
    "played, or lists the installed voices with --list.",
    kOptions,
    "Text longer than 3023 characters is cut there. The voices are espeak-ng's; the\n"
    "sound goes to the default audio output."};

constexpr size_t kLongestText = 3023;

int ListVoices(CVoiceSpeak& speaker) {
    std::list<st_SpeakInf> voices;
    speaker.GetSpeakInfList(voices);
    if (voices.empty()) {
        std::fprintf(stderr, "speak: no voices: espeak-ng or its data is missing\n");
        return 1;
    }
    std::printf("%-50s %-6s %s\n", "NAME", "GENDER", "CHINESE");
    for (const auto& v : voices) {
        std::printf("%-50s %-6s %s\n", platform::ToUtf8(v.strName).c_str(), v.bBoy ? "boy" : "girl",
                    v.bChinese ? "yes" : "no");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    int choices = args.Has("voice") + args.Has("girl") + args.Has("boy");
    if (choices > 1) {
        return cli::UsageError(kProgram, "give only one of --voice, --girl and --boy");
    }
    std::optional<long long> rate, volume;
    if (auto text = args.Value("rate")) {
        if (!(rate = cli::ParseInteger(*text, -9, 9))) {
            return cli::UsageError(kProgram, "--rate takes a whole number from -9 to 9");
        }
    }
    if (auto text = args.Value("volume")) {
        if (!(volume = cli::ParseInteger(*text, 0, 100))) {
            return cli::UsageError(kProgram, "--volume takes a whole number from 0 to 100");
        }
    }
    std::string text;
    if (!args.Has("list")) {
        if (args.Positional().empty()) {
            return cli::UsageError(kProgram, "no text to speak");
        }
        if (args.Positional().size() == 1 && args.Positional()[0] == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            for (const auto& word : args.Positional()) {
                text += (text.empty() ? "" : " ") + word;
            }
        }
    } else if (!args.Positional().empty() || choices > 0) {
        return cli::UsageError(kProgram, "--list takes no text and no voice");
    }
    if (auto home = args.Value("home")) {
        std::string folder = *home;
        if (folder.empty() || folder.back() != '/') {
            folder += '/';
        }
        setenv("TABULO_HOME", folder.c_str(), 1);
    }

    CVoiceSpeak& speaker = *CVoiceSpeak::GetInstance();
    if (args.Has("list")) {
        return ListVoices(speaker);
    }

    std::wstring wide = platform::FromUtf8(text);
    if (!speaker.HasSomethingToSay(wide.c_str())) {
        std::fprintf(stderr, "speak: the text has nothing to speak\n");
        return 1;
    }
    if (wide.size() > kLongestText) {
        std::fprintf(stderr, "speak: the text is cut at %zu characters\n", kLongestText);
    }
    std::wstring voice = speaker.GetDefaultGirlSpeeker();
    if (auto name = args.Value("voice")) {
        voice.clear();
        speaker.FindPathByName(platform::FromUtf8(*name), voice);
        if (voice.empty()) {
            std::fprintf(stderr, "speak: no voice is named '%s' (see speak --list)\n",
                         name->c_str());
            return 1;
        }
    } else if (args.Has("boy")) {
        voice = speaker.GetDefaultBoySpeeker();
    }
    if (voice.empty()) {
        std::fprintf(stderr, "speak: no voice installed for this gender\n");
        return 1;
    }

    int use_rate = rate ? static_cast<int>(*rate) : speaker.GetReadSpeed();
    int use_volume = volume ? static_cast<int>(*volume) : speaker.GetVolume();
    std::optional<std::string> wav = args.Value("wav");
    if (args.Has("stdout") || (wav && *wav == "-")) {
        std::string bytes;
        if (speaker.SpeakToWave(wide.c_str(), voice, use_volume, use_rate, bytes) != 0) {
            std::fprintf(stderr, "speak: the text could not be synthesised\n");
            return 1;
        }
        if (!platform::WriteAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "speak: standard output: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (wav) {
        // The name is used as the bytes it is (UTF-8 or not).
        if (speaker.SpeakToWaveFile(wide.c_str(), voice, use_volume, use_rate, *wav) != 0) {
            std::fprintf(stderr, "speak: could not write the speech to %s: %s\n", wav->c_str(),
                         std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!speaker.PrepareAudioOutput()) {
        std::fprintf(stderr,
                     "speak: no audio output could be opened (try --wav FILE to write a file)\n");
        return 1;
    }
    speaker.SetRate(use_rate);
    speaker.SetSessionVolume(use_volume);
    speaker.Speak(wide.c_str(), voice);
    while (!speaker.WaitUntilDone(1000)) {
    }
    return 0;
}
