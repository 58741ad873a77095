// speak: reads text aloud, for a person at a terminal.
//
//   speak --list [LANG]
//   speak [--voice VOICE | --girl | --boy] [--rate N | --wpm N] [--pitch N] [--volume N]
//         [--ssml] [--wav FILE | --stdout] [-f FILE | TEXT...]
//
// Speaks with the default girl voice unless told otherwise, and waits until
// the speech has been played. With --wav the speech goes into a WAV file
// instead (no audio output needed). The default voices, volume and reading
// speed come from Locale/SystemConfig.ini under the installation folder
// (--home, else TABULO_HOME, else the program's folder); --rate, --wpm,
// --pitch and --volume apply to this run only and change no setting. Voices
// are named as in the list, or as espeak-ng's -v takes them.
#include <parlance/VoiceSpeak.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace {

// Checks the whole command line before it reads any text or creates the speaker, so a usage
// mistake costs nothing. What remains is either a voice listing or one utterance, built up from a
// text, a voice, a rate, a volume and a style. That utterance goes to one of three outputs: WAV
// bytes on standard output, a WAV file, or the audio device, and only the last has to wait for
// playback. The settings folder must be in the environment before the shared speaker is first
// asked for, since defaults not given as options come from that object.
const cli::Option kOptions[] = {
    {"list", 'l', nullptr,
     "list the voices (those of language LANG only, when given) with language, gender and "
     "espeak-ng voice"},
    {"voice", 'v', "VOICE",
     "a voice of the list by name, or as espeak-ng -v takes it: en-us, cmn, gmw/en-US, en+f3"},
    {"girl", 'g', nullptr, "speak with the default girl voice (the default)"},
    {"boy", 'b', nullptr, "speak with the default boy voice"},
    {"rate", 'r', "N",
     "speaking rate from -9 (slowest) to 9 (fastest); default: the reading speed"},
    {"wpm", 's', "N", "speaking rate in words per minute, 80 to 525 (instead of --rate)"},
    {"pitch", 'p', "N", "pitch from 0 to 99; default 50, the voice's own"},
    {"volume", 0, "N", "volume from 0 to 100; default: the volume setting"},
    {"ssml", 'm', nullptr, "the text is SSML markup, read by the speech engine"},
    {"file", 'f', "FILE", "read the text from FILE (- for standard input)"},
    {"wav", 'w', "FILE",
     "write the speech to a WAV file instead of playing it (- for standard output)"},
    {"stdout", 0, nullptr, "write the speech to standard output as a WAV file"},
    {"home", 0, "DIR", "installation folder holding Locale/SystemConfig.ini"},
};

// The 3023 in the closing text is typed by hand; keep it equal to kLongestText.
const cli::Program kProgram{
    "speak",
    "[--voice VOICE | --girl | --boy] [--rate N | --wpm N] [--pitch N] [--volume N] [--ssml] "
    "[--wav FILE | --stdout] [-f FILE | TEXT...]  |  --list [LANG]",
    "Reads TEXT aloud (\"-\" reads it from standard input) and waits until it has been\n"
    "played, or lists the installed voices with --list.",
    kOptions,
    "Text longer than 3023 characters is cut there. The voices are espeak-ng's; the\n"
    "sound goes to the default audio output. Exit status: 0 when spoken, 1 on a\n"
    "failure (no audio output, unknown voice, nothing to speak, unwritable file),\n"
    "2 on a usage error."};

// Only decides when main prints its notice: 3023 characters pass silently, 3024 bring the message.
// Nothing in main shortens the string, so a change here alone moves the notice and not the cut.
constexpr size_t kLongestText = 3023;

// True when one of the voice's language tags is `language` or begins with it
// followed by "-" ("en" matches "en-us"), ASCII case aside.
bool SpeaksLanguage(const parlance::VoiceInfo& voice, const std::string& language) {
    // Takes its argument by value and changes that copy. The unsigned char parameter matters:
    // std::tolower is undefined for negative values, which plain char can give for bytes above
    // 127.
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    std::string wanted = lower(language);
    for (const auto& tag : voice.languages) {
        std::string have = lower(tag);
        // rfind with position 0 tests the start of the tag only. Wanted "en" matches "en" and
        // "en-us" but not "eng", because the hyphen is part of the prefix; wanted "en-us" does not
        // match a plain "en" tag.
        if (have == wanted || have.rfind(wanted + "-", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Returns the exit status for main: 1 both when there are no voices and when the language filter
// leaves none.
int ListVoices(CVoiceSpeak& speaker, const std::optional<std::string>& language) {
    std::vector<parlance::VoiceInfo> voices;
    speaker.GetVoiceInfoList(voices);
    if (voices.empty()) {
        std::fprintf(stderr, "speak: no voices: espeak-ng or its data is missing\n");
        return 1;
    }
    bool any = false;
    for (const auto& v : voices) {
        if (language && !SpeaksLanguage(v, *language)) {
            continue;
        }
        // The heading waits for the first match, so a language nobody speaks leaves standard
        // output empty and only the error stream has a line.
        if (!any) {
            std::printf("%-16s %-6s %-7s %-28s %s\n", "LANGUAGE", "GENDER", "CHINESE", "VOICE",
                        "NAME");
            any = true;
        }
        // Shows the first tag only, while the filter looks through all of them, so a voice can be
        // listed under another language than the one asked for.
        std::printf("%-16s %-6s %-7s %-28s %s\n",
                    v.languages.empty() ? "-" : v.languages.front().c_str(),
                    v.female ? "girl" : "boy", v.chinese ? "yes" : "no", v.espeakVoice.c_str(),
                    platform::ToUtf8(v.name).c_str());
    }
    if (!any) {
        // The language is set whenever this is reached: the list is not empty, and without a
        // filter its first voice would have set any.
        std::fprintf(stderr, "speak: no voice speaks '%s'\n", language->c_str());
        return 1;
    }
    return 0;
}

// The text to speak: from -f FILE, from standard input ("-"), or the words
// given. Nothing with a message when the file cannot be read.
std::optional<std::string> ReadText(const cli::Args& args) {
    auto from_stream = [](std::istream& in) {
        // The empty braces make an end-of-stream iterator, so this takes every byte up to the end
        // of input, line breaks included.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    if (auto file = args.Value("file")) {
        if (*file == "-") {
            return from_stream(std::cin);
        }
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "speak: %s: %s\n", file->c_str(), std::strerror(errno));
            return std::nullopt;
        }
        return from_stream(in);
    }
    // A dash means standard input only when it stands alone; in "speak - hello" it is joined into
    // the text as a word.
    if (args.Positional().size() == 1 && args.Positional()[0] == "-") {
        return from_stream(std::cin);
    }
    std::string text;
    for (const auto& word : args.Positional()) {
        // The space goes in only once there is text: "good" "day" becomes "good day", with no
        // blank in front.
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    // A negative code means carry on; zero or more is the exit status to end with.
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    int choices = args.Has("voice") + args.Has("girl") + args.Has("boy");
    if (choices > 1) {
        return cli::UsageError(kProgram, "give only one of --voice, --girl and --boy");
    }
    if (args.Has("rate") && args.Has("wpm")) {
        return cli::UsageError(kProgram, "give only one of --rate and --wpm");
    }
    if (args.Has("wav") && args.Has("stdout")) {
        return cli::UsageError(kProgram, "give only one of --wav and --stdout");
    }
    std::optional<long long> rate, volume, wpm, pitch;
    struct Number {
        const char* name;
        long long min, max;
        std::optional<long long>* value;
    };
    // Each row points at the variable it fills. One that stays empty means the option was not
    // given, which later selects the stored setting or the neutral value.
    for (const Number& n : {Number{"rate", -9, 9, &rate}, Number{"volume", 0, 100, &volume},
                            Number{"wpm", 80, 525, &wpm}, Number{"pitch", 0, 99, &pitch}}) {
        if (auto text = args.Value(n.name)) {
            // Assigns and tests in one go. The test asks whether a number was parsed, not whether
            // it is nonzero, so --rate 0 is accepted.
            if (!(*n.value = cli::ParseInteger(*text, n.min, n.max))) {
                return cli::UsageError(kProgram,
                                       std::string("--") + n.name + " takes a whole number from " +
                                           std::to_string(n.min) + " to " + std::to_string(n.max));
            }
        }
    }
    std::optional<std::string> language;
    if (args.Has("list")) {
        bool speaking = choices > 0 || args.Has("file") || args.Has("wav") || args.Has("stdout");
        if (args.Positional().size() > 1 || speaking) {
            return cli::UsageError(kProgram, "--list takes only a language");
        }
        if (!args.Positional().empty()) {
            language = args.Positional()[0];
        }
    } else if (args.Positional().empty() && !args.Has("file")) {
        return cli::UsageError(kProgram, "no text to speak");
    } else if (!args.Positional().empty() && args.Has("file")) {
        return cli::UsageError(kProgram, "give the text or -f FILE, not both");
    }
    if (auto home = args.Value("home")) {
        std::string folder = *home;
        // Ensures a closing slash: "/opt/speech" becomes "/opt/speech/".
        if (folder.empty() || folder.back() != '/') {
            folder += '/';
        }
        // The final 1 overwrites an inherited value, so --home wins over the environment. Keep
        // this ahead of GetInstance, or the speaker could take its settings from another folder.
        setenv("TABULO_HOME", folder.c_str(), 1);
    }

    CVoiceSpeak& speaker = *CVoiceSpeak::GetInstance();
    // Leaves before ReadText, so listing never waits for standard input.
    if (args.Has("list")) {
        return ListVoices(speaker, language);
    }

    std::optional<std::string> text = ReadText(args);
    if (!text) {
        return 1;
    }
    std::wstring wide = platform::FromUtf8(*text);
    if (!speaker.HasSomethingToSay(wide.c_str())) {
        std::fprintf(stderr, "speak: the text has nothing to speak\n");
        return 1;
    }
    if (wide.size() > kLongestText) {
        std::fprintf(stderr, "speak: the text is cut at %zu characters\n", kLongestText);
    }
    // This also covers --girl, which therefore needs no branch below.
    std::wstring voice = speaker.GetDefaultGirlSpeeker();
    if (auto name = args.Value("voice")) {
        // Drops the default first, so that only what FindVoice stores can get past the empty check
        // below.
        voice.clear();
        if (!speaker.FindVoice(platform::FromUtf8(*name), voice)) {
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

    // Tests presence, not value, so an explicit 0 is kept instead of falling back to the setting.
    int use_rate = rate ? static_cast<int>(*rate) : speaker.GetReadSpeed();
    int use_volume = volume ? static_cast<int>(*volume) : speaker.GetVolume();
    parlance::SpeechStyle style;
    // Zero stands for "not given" and cannot clash with a real value, as --wpm starts at 80. The
    // rate from the settings is still passed alongside.
    style.wordsPerMinute = wpm ? static_cast<int>(*wpm) : 0;
    style.pitch = pitch ? static_cast<int>(*pitch) : 50;
    style.ssml = args.Has("ssml");

    std::optional<std::string> wav = args.Value("wav");
    if (args.Has("stdout") || (wav && *wav == "-")) {
        std::string bytes;
        // The whole WAV is collected in memory first, so a failed synthesis writes nothing to
        // standard output.
        if (speaker.SpeakToWave(wide.c_str(), voice, use_volume, use_rate, bytes, style) != 0) {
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
        errno = 0;
        // With errno cleared just before, a nonzero value afterwards supplies the reason in the
        // message; if it is still 0, the message ends at the file name.
        if (speaker.SpeakToWaveFile(wide.c_str(), voice, use_volume, use_rate, *wav, style) != 0) {
            std::fprintf(stderr, "speak: could not write the speech to %s%s%s\n", wav->c_str(),
                         errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
            return 1;
        }
        return 0;
    }
    // Reached only for playback, so both WAV routes work on a machine without sound.
    if (!speaker.PrepareAudioOutput()) {
        std::fprintf(stderr,
                     "speak: no audio output could be opened (try --wav FILE to write a file)\n");
        return 1;
    }
    // Speak takes just the text and the voice, so rate, volume and style must be set before it.
    speaker.SetRate(use_rate);
    speaker.SetSessionVolume(use_volume);
    speaker.SetSessionStyle(style);
    speaker.Speak(wide.c_str(), voice);
    // Asks again until the speaker reports it is done, with no overall limit. Returning earlier
    // would end the process in the middle of the speech.
    while (!speaker.WaitUntilDone(1000)) {
    }
    return 0;
}
