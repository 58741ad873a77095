/*
 * Wraps espeak-ng's global state in one shared engine object and holds the text and number
 * conversions that go with it. Get starts the engine, and Start fills voices_ once with two
 * entries per espeak-ng voice; after that the list does not change, so it is read without the
 * lock. Resolve and FindByPath turn a spec or a path into an EngineVoice pointer, which Synthesize
 * takes to load the voice and run the text. Samples travel from espeak-ng through SynthCallback to
 * the caller's sink before Synthesize returns. mutex_ guards resolved_, current_ and the calls
 * into the library once the engine has started.
 */
#include "speak_espeak.h"

#include <espeak-ng/speak_lib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/text.h"

namespace parlance {

namespace {

// Length of the blocks espeak-ng hands over, in milliseconds.
constexpr int kEngineBufferMs = 20;

// The variant that gives a language voice the other gender.
constexpr char kFemaleVariant[] = "f3";
constexpr char kMaleVariant[] = "m3";

// rfind with position 0 is a prefix test, so regional forms such as "zh-cn" count as well.
bool IsChineseTag(const std::string& tag) {
    return tag.rfind("zh", 0) == 0 || tag.rfind("cmn", 0) == 0 || tag.rfind("yue", 0) == 0;
}

// The language tags of an espeak-ng voice: each a priority byte, the tag and
// a terminator, the list ended by an empty entry.
std::vector<std::string> LanguagesOf(const espeak_VOICE& voice) {
    std::vector<std::string> tags;
    const char* p = voice.languages;
    while (p != nullptr && p[0] != '\0') {
        std::string tag(p + 1);
        if (tag.empty()) {
            break;
        }
        // Skips the priority byte, the tag and its terminator: for "en" that is 2 + 2 = 4 bytes,
        // which lands on the next entry's priority byte.
        p += tag.size() + 2;
        tags.push_back(std::move(tag));
    }
    return tags;
}

// Hands the engine's blocks to the sink given to espeak_Synth as user data.
int SynthCallback(short* samples, int count, espeak_EVENT* events) {
    // The sink pointer travels in the events, so a call without events or user data has nowhere to
    // deliver samples; returning 0 lets synthesis go on.
    if (events == nullptr || events->user_data == nullptr) {
        return 0;
    }
    const auto& sink = *static_cast<const Espeak::SampleSink*>(events->user_data);
    // espeak-ng marks the end of a text with a call that has null samples; the sink is not told of
    // it.
    if (samples == nullptr || count <= 0) {
        return 0;
    }
    // The count is in samples, not bytes. espeak-ng reads 0 as continue and 1 as abort, the
    // reverse of the sink's bool.
    return sink(std::span<const int16_t>(samples, static_cast<size_t>(count))) ? 0 : 1;
}

// Folds A to Z alone, so the result does not depend on the locale; other letters must match
// exactly. The size check comes first because the loop indexes both strings by the length of a.
bool AsciiEqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') {
            x = x - L'A' + L'a';
        }
        if (y >= L'A' && y <= L'Z') {
            y = y - L'A' + L'a';
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring VoicePathOf(const std::wstring& name) {
    return kVoiceTokenRoot + name;
}

// The mutex is held through the whole start, so threads arriving together wait for one attempt
// instead of initialising the library twice. The pointer is set after Start succeeds; a failed
// candidate is destroyed and engine stays null.
Espeak* Espeak::Get() {
    // Never destroyed: the speech thread may still use it while the process
    // ends.
    static std::mutex start_mutex;
    static Espeak* engine = nullptr;
    std::lock_guard lock(start_mutex);
    if (engine == nullptr) {
        std::unique_ptr<Espeak> candidate(new Espeak());
        if (!candidate->Start()) {
            return nullptr;
        }
        engine = candidate.release();
    }
    return engine;
}

// Must finish before the object is shared, since it fills the members without taking mutex_. Fails
// when the library reports no sample rate or no usable voice is listed.
bool Espeak::Start() {
    // Synchronous mode makes espeak_Synth call back on the calling thread, and the DONT_EXIT flag
    // makes missing data files an error return rather than the end of the process.
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kEngineBufferMs, nullptr,
                                 espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
        return false;
    }
    sample_rate_ = rate;
    const char* data_path = nullptr;
    espeak_Info(&data_path);
    // Kept because Resolve looks for variant files below this directory.
    data_path_ = data_path != nullptr ? data_path : "";
    espeak_SetSynthCallback(SynthCallback);

    struct Listed {
        std::string first_language;
        const espeak_VOICE* voice;
    };
    std::vector<Listed> listed;
    const espeak_VOICE** all = espeak_ListVoices(nullptr);
    for (size_t i = 0; all != nullptr && all[i] != nullptr; ++i) {
        const espeak_VOICE* v = all[i];
        if (v->name == nullptr || v->identifier == nullptr ||
            std::strncmp(v->identifier, "mb/", 3) == 0) {
            continue;  // mbrola voices need a program this system does not use
        }
        auto tags = LanguagesOf(*v);
        listed.push_back({tags.empty() ? std::string() : tags.front(), v});
    }
    // The identifier breaks ties between voices with the same first language, which keeps the
    // order the same from run to run although std::sort is not stable. A voice without tags has an
    // empty language and sorts first.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        int c = a.first_language.compare(b.first_language);
        return c != 0 ? c < 0 : std::strcmp(a.voice->identifier, b.voice->identifier) < 0;
    });
    for (const auto& [first, v] : listed) {
        auto tags = LanguagesOf(*v);
        bool chinese = std::any_of(tags.begin(), tags.end(), IsChineseTag);
        EngineVoice base;
        base.name = platform::FromUtf8(v->name);
        base.identifier = v->identifier;
        base.female = v->gender == 2;
        base.language = chinese ? "804" : first;
        base.languages = tags;
        // The copy is taken before base is moved into the list. A voice not marked female (gender
        // 2) gets a female twin: "gmw/en-US" is followed by "gmw/en-US" with variant "f3" and "
        // female" added to its name. A female voice gets a male twin with "m3".
        EngineVoice other = base;
        other.female = !base.female;
        other.variant = base.female ? kMaleVariant : kFemaleVariant;
        other.name += base.female ? L" male" : L" female";
        voices_.push_back(std::move(base));
        voices_.push_back(std::move(other));
    }
    return !voices_.empty();
}

// The listed voices are searched without the lock; resolved_ can grow in Resolve on another
// thread, so its search needs it. The pointer stays valid after the lock is released, because
// entries are not removed and a deque does not move its elements on push_back.
const EngineVoice* Espeak::FindByPath(const std::wstring& path) {
    for (const auto& voice : voices_) {
        if (AsciiEqualNoCase(VoicePathOf(voice.name), path)) {
            return &voice;
        }
    }
    std::lock_guard lock(mutex_);
    for (const auto& voice : resolved_) {
        if (AsciiEqualNoCase(VoicePathOf(voice.name), path)) {
            return &voice;
        }
    }
    return nullptr;
}

// Splits the spec at the first plus sign, finds the base voice's identifier, then looks for the
// wanted variant among the listed voices, the ones made earlier and finally the variant files.
// "en+f3" gives base "en" and variant "f3"; a plus sign with nothing on one side gives null.
const EngineVoice* Espeak::Resolve(const std::string& spec) {
    size_t plus = spec.find('+');
    std::string base = spec.substr(0, plus);
    std::string variant = plus == std::string::npos ? std::string() : spec.substr(plus + 1);
    // The variant becomes the last part of a file path below, so it must be a plain file name:
    // slashes and ".." are refused.
    if (base.empty() || (plus != std::string::npos && variant.empty()) ||
        variant.find('/') != std::string::npos || variant.find("..") != std::string::npos) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // A voice file or a voice name first, then a language tag: espeak-ng
    // lists the voices of a language in the order it prefers them (nothing
    // is loaded, so an mbrola voice cannot complain on stderr).
    std::string identifier;
    for (const auto& listed : voices_) {
        if (AsciiEqualNoCase(platform::FromUtf8(listed.identifier), platform::FromUtf8(base)) ||
            AsciiEqualNoCase(listed.name, platform::FromUtf8(base))) {
            identifier = listed.identifier;
            break;
        }
    }
    if (identifier.empty()) {
        // The other fields stay zero, so the language is the sole criterion.
        espeak_VOICE wanted{};
        wanted.languages = base.c_str();
        const espeak_VOICE** matching = espeak_ListVoices(&wanted);
        for (size_t i = 0; matching != nullptr && matching[i] != nullptr; ++i) {
            const char* id = matching[i]->identifier;
            if (id != nullptr && std::strncmp(id, "mb/", 3) != 0) {
                identifier = id;
                break;
            }
        }
    }
    const EngineVoice* voice = nullptr;
    // An exact match of identifier and variant ends the search. Otherwise voice keeps the plain
    // entry, which serves as the template for a new variant.
    for (const auto& listed : voices_) {
        if (listed.identifier == identifier && listed.variant == variant) {
            return &listed;
        }
        if (listed.identifier == identifier && listed.variant.empty()) {
            voice = &listed;
        }
    }
    if (voice == nullptr) {
        return nullptr;  // an mbrola voice, which is not offered
    }
    if (variant.empty()) {
        return voice;
    }
    // Asking twice for the same variant returns the same object, so resolved_ gains one entry per
    // identifier and variant.
    for (const auto& known : resolved_) {
        if (known.identifier == identifier && known.variant == variant) {
            return &known;
        }
    }
    // The variant must exist as a regular file in espeak-ng's variant directory, so that a
    // misspelt one is refused here and not when a text is due.
    struct stat st;
    if (stat((data_path_ + "/voices/!v/" + variant).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    EngineVoice made = *voice;
    made.variant = variant;
    made.name += L" +" + platform::FromUtf8(variant);
    // resolved_ is a deque so that pointers handed out earlier survive this push_back; a vector
    // could reallocate and leave them dangling.
    resolved_.push_back(std::move(made));
    return &resolved_.back();
}

// The caller must hold mutex_. Loading is skipped when the spec equals the last one loaded. After
// a failure current_ is cleared, as it is no longer known what the library has loaded, and the
// next call loads afresh.
bool Espeak::SelectLocked(const EngineVoice& voice) {
    std::string spec = voice.Spec();
    if (spec == current_) {
        return true;
    }
    if (espeak_SetVoiceByName(spec.c_str()) != EE_OK) {
        current_.clear();
        return false;
    }
    current_ = spec;
    return true;
}

// The lock is held until the whole text is synthesised, sink calls included. A sink must therefore
// not call Synthesize or Resolve, which would wait for a lock its own thread holds.
bool Espeak::Synthesize(const std::string& utf8, const EngineVoice& voice, const Prosody& prosody,
                        const SampleSink& sink) {
    std::lock_guard lock(mutex_);
    if (!SelectLocked(voice)) {
        return false;
    }
    // These parameters are global to the library and are set for each text, so nothing carries
    // over from the one before. Pitch is clamped here, while the rate is passed as given.
    espeak_SetParameter(espeakRATE, prosody.wordsPerMinute, 0);
    espeak_SetParameter(espeakPITCH, std::clamp(prosody.pitch, 0, 100), 0);
    espeak_SetParameter(espeakVOLUME, 100, 0);
    // espeak-ng has one callback for the process: set for each text, so that
    // another user of the library in the process cannot take it for good.
    espeak_SetSynthCallback(SynthCallback);
    // The library wants a plain void pointer; SynthCallback casts it back to a const SampleSink.
    // Passing the address of the caller's sink works because synthesis ends before this call
    // returns.
    void* user_data = const_cast<SampleSink*>(&sink);
    unsigned flags = espeakCHARS_UTF8 | (prosody.ssml ? espeakSSML : 0u);
    espeak_ERROR err =
        espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, flags, nullptr, user_data);
    return err == EE_OK;
}

// Interpolates geometrically on each side of 0. Rate 5 gives 175 * 3^0.5 = 303, and rate -5 gives
// 175 * (80/175)^0.5 = 118.
int WordsPerMinuteForRate(int rate) {
    rate = std::clamp(rate, -10, 10);
    constexpr double kNormal = espeakRATE_NORMAL;    // 175
    constexpr double kSlowest = espeakRATE_MINIMUM;  // 80
    constexpr double kFastest = 3 * kNormal;         // 525, with espeak-ng's speed-up
    double wpm = rate >= 0 ? kNormal * std::pow(kFastest / kNormal, rate / 10.0)
                           : kNormal * std::pow(kSlowest / kNormal, -rate / 10.0);
    return static_cast<int>(std::lround(wpm));
}

// Volume 50 gives 0.5^(1/0.6), about 0.315, so half the volume is less than a third of the
// amplitude.
double GainForVolume(int volume) {
    volume = std::clamp(volume, 0, 100);
    return std::pow(volume / 100.0, 1.0 / 0.6);
}

std::string SpeakableUtf8(const wchar_t* text, size_t maxUnits) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    // Writes one code point as one to four bytes, the lead byte carrying the top bits and each
    // further byte six more: U+00E9 becomes C3 A9. The caller has to filter out surrogates and
    // values above U+10FFFF.
    auto append = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    constexpr char32_t kReplacement = 0xFFFD;
    size_t i = 0;
    // The limit is tested before the unit is read, so text without a terminator is not read past
    // maxUnits.
    while (i < maxUnits && text[i] != L'\0') {
        auto c = static_cast<char32_t>(text[i]);
        // A high surrogate in the last permitted unit is not paired, as its partner lies beyond
        // the limit; it becomes U+FFFD below. A full pair D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600 and uses up two units.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < maxUnits) {
            auto low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        bool valid = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        append(valid ? c : kReplacement);
        ++i;
    }
    return out;
}

namespace {

// Besides the listed code points, the ranges cover the control characters, the space, and U+2000
// to U+200F with its zero-width and direction marks.
bool IsSilentCharacter(char32_t c) {
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x180E:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
        case 0xFFFD:
            return true;
        default:
            return c <= 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x2000 && c <= 0x200F);
    }
}

}  // namespace

// Decodes one character at a time and stops at the first that is not silent. Punctuation and
// markup count as something to say; empty text does not.
bool HasSomethingToSay(std::string_view utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte alone gives the length, without validation, so the input should be well
        // formed, as SpeakableUtf8 produces it. For E3 80 80 the length is 3 and c grows from 3 to
        // 0xC0 to 0x3000, an ideographic space, which is silent.
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        // The second condition keeps a sequence cut off at the end of the text from being read
        // past it.
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        if (!IsSilentCharacter(c)) {
            return true;
        }
        i += length;
    }
    return false;
}

}  // namespace parlance
