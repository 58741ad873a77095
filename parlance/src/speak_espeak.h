// The espeak-ng engine of the process: its voices and its synthesis.
//
// espeak-ng keeps one global state, so the process has one Espeak, and every
// use of it (listing, choosing a voice, synthesising) holds its lock. It runs
// in synchronous mode: Synthesize produces the samples on the calling thread
// and hands them over in small blocks as they come.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlance {

// A voice as the engine knows it.
struct EngineVoice {
    std::wstring name;       // the name the host sees (st_SpeakInf::strName)
    std::string identifier;  // espeak-ng's voice file ("gmw/en-US")
    std::string variant;     // espeak-ng's variant ("f3"), empty for the voice itself
    bool female = false;
    std::string language;  // the "Language" attribute: "804" for Chinese, else the tag
    std::vector<std::string> languages;  // espeak-ng's language tags, first the main one

    // What espeak-ng's -v takes for this voice: "gmw/en-US", "gmw/en-US+f3".
    std::string Spec() const { return variant.empty() ? identifier : identifier + "+" + variant; }
};

// How a text is to sound beyond its voice: the engine's own parameters.
struct Prosody {
    int wordsPerMinute = 175;
    int pitch = 50;     // 0..100, 50 the voice's own
    bool ssml = false;  // the text is SSML
};

// The root of every voice path.
inline constexpr wchar_t kVoiceTokenRoot[] =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

// The voice path of a voice name.
std::wstring VoicePathOf(const std::wstring& name);

class Espeak {
  public:
    // Receives each block of 16-bit mono samples; returns false to abort.
    using SampleSink = std::function<bool(std::span<const int16_t>)>;

    // The engine, started on first use; null when espeak-ng cannot start
    // (no data files). A failed start is tried again on the next call.
    static Espeak* Get();

    int SampleRate() const { return sample_rate_; }

    // The installed voices, in a stable order: sorted by language and
    // identifier, each language voice followed by its female variant.
    const std::vector<EngineVoice>& Voices() const { return voices_; }
    // The voice whose path is `path` (compared without regard to ASCII case),
    // listed or resolved before, or null.
    const EngineVoice* FindByPath(const std::wstring& path);

    // The voice that espeak-ng's -v would take for `spec`: a voice file
    // ("gmw/en-US"), a voice name, or a language tag ("en-us", "cmn", "zh"),
    // each optionally followed by "+variant" ("en+f3", "de+klatt"). A variant
    // other than the listed female one gives a voice of its own (named
    // "<voice> +<variant>"), kept for the process but not listed. Null when
    // espeak-ng has no such voice or variant (or it is an mbrola voice).
    const EngineVoice* Resolve(const std::string& spec);

    // Synthesises UTF-8 text with the voice and prosody, handing the samples
    // to `sink`. False when the voice cannot be loaded or synthesis fails; an
    // abort by the sink is not a failure. Takes the engine's lock.
    bool Synthesize(const std::string& utf8, const EngineVoice& voice, const Prosody& prosody,
                    const SampleSink& sink);

  private:
    Espeak() = default;
    bool Start();
    bool SelectLocked(const EngineVoice& voice);

    std::mutex mutex_;
    int sample_rate_ = 0;
    std::string data_path_;
    std::vector<EngineVoice> voices_;
    std::deque<EngineVoice> resolved_;  // voices with other variants (under mutex_)
    std::string current_;               // identifier+variant of the loaded voice
};

// Words per minute for a speaking rate of -10..10 (values outside are taken
// as the nearest end): 175 at 0, growing by an even factor per step to 525
// at 10 and shrinking by an even factor per step to 80 at -10, so that each
// step sounds like the same change.
int WordsPerMinuteForRate(int rate);

// The linear gain for a volume of 0..100: loudness grows evenly with the
// volume (amplitude = (volume/100)^(1/0.6), after Stevens' power law of
// loudness); 0 is silence and 100 the engine's full level.
double GainForVolume(int volume);

// Wide text as UTF-8 for the engine: at most `maxUnits` units of `text` are
// read (stopping at a terminator); a surrogate pair becomes its character, a
// lone surrogate or a value beyond U+10FFFF becomes U+FFFD.
std::string SpeakableUtf8(const wchar_t* text, size_t maxUnits);

// True when UTF-8 text holds something to say: a character that is not white
// space, a control character or U+FFFD (what undecodable input became).
// Text without one would give a few milliseconds of silence.
bool HasSomethingToSay(std::string_view utf8);

}  // namespace parlance
