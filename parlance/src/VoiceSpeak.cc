/*
 * Speaks text aloud or renders it into WAV data, and keeps the voice list and the user's settings.
 * Init takes the voice list from espeak-ng, checks the stored default voices against it, and only
 * then creates the speech engine in m_pVoice, which Release deletes. Live speech goes through
 * m_pVoice and does nothing while that is null; the voice list and WAV output use the shared
 * parlance::Espeak object instead and work without it. Both ways look a voice up by its path and
 * cut and filter the text alike. SetVolume and SetReadSpeed change the engine, the field and the
 * settings file together, while SetRate and the session setters reach the engine alone.
 */
#include "parlance/VoiceSpeak.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <thread>

#include "output_path.h"
#include "platform/text.h"
#include "speak_engine.h"
#include "speak_espeak.h"
#include "speak_wave.h"
#include "toolbelt/Toolbelt.h"

// Set once by GetInstance and not cleared afterwards, even when the process ends;
// SpeechThreadStopper reads it then.
CVoiceSpeak* CVoiceSpeak::m_pInstance = nullptr;

namespace {

constexpr wchar_t kSection[] = L"Speeker";
constexpr wchar_t kKeyBoy[] = L"Boy";
constexpr wchar_t kKeyGirl[] = L"Girl";
constexpr wchar_t kKeyVolume[] = L"Volume";
constexpr wchar_t kKeyReadSpeed[] = L"ReadSpeed";
// Appended to the module path as it stands, with no separator put between them.
constexpr wchar_t kConfigFile[] = L"Locale/SystemConfig.ini";

// The default voices when the settings name none: espeak-ng's Mandarin voice
// and its female variant.
constexpr wchar_t kDefaultBoyName[] = L"Chinese (Mandarin, latin as English)";
constexpr wchar_t kDefaultGirlName[] = L"Chinese (Mandarin, latin as English) female";

// Takes the place of a missing, garbled or out-of-range volume in ReadConfig, which also writes it
// back to the file.
constexpr int kDefaultVolume = 50;

// What espeak-ng speaks at (its slowest, and three times its normal speed).
constexpr int kSlowestWordsPerMinute = 80;
constexpr int kFastestWordsPerMinute = 525;
constexpr int kDefaultReadSpeed = 0;

// Text is spoken from a buffer of this many units, the last one the terminator.
constexpr size_t kSpeakBufferUnits = 3024;

// A whole decimal integer (spaces around it allowed), or nothing.
std::optional<long> ParseWholeInteger(const std::wstring& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // wcstol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    wchar_t* end = nullptr;
    long value = std::wcstol(text.c_str(), &end, 10);
    // The int limits matter where long is 64 bits wide, because ReadConfig casts the result to
    // int. An end still at the start means there were no digits at all.
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    while (*end == L' ' || *end == L'\t') {
        ++end;
    }
    // Anything left after the blanks rejects the whole text: "-5 " gives -5, while "12abc" and
    // "3.5" give nothing.
    if (*end != L'\0') {
        return std::nullopt;
    }
    return value;
}

// Stops the speech thread when the process ends; the object itself stays.
struct SpeechThreadStopper {
    // Runs at process exit, as the destructor of a static in GetInstance. The object is not
    // deleted, so a call that comes still later finds a null m_pVoice and speaks nothing.
    ~SpeechThreadStopper() {
        if (CVoiceSpeak::m_pInstance != nullptr) {
            CVoiceSpeak::m_pInstance->Release();
        }
    }
};

}  // namespace

CVoiceSpeak::CVoiceSpeak() = default;

CVoiceSpeak::~CVoiceSpeak() {
    ClearList();
    Release();
}

CVoiceSpeak* CVoiceSpeak::GetInstance() {
    static SpeechThreadStopper stopper;
    if (m_pInstance == nullptr) {
        m_pInstance = new CVoiceSpeak();
        // The result is dropped, so a caller learns from IsReady whether speech is available.
        m_pInstance->Init();
        m_pInstance->GetSexRegeditInf();
    }
    return m_pInstance;
}

long CVoiceSpeak::Init() {
    // Makes a repeated Init possible: without it the old engine's pointer would be overwritten
    // below and the engine never deleted.
    Release();
    // The settings file and the voice list do not depend on the audio output:
    // they are set up first, so that a failed start still stores settings in
    // the right file.
    m_strConfigFile = TavelUtil::FS::GetModulePath() + kConfigFile;
    // The list must be filled before ReadConfig, which looks for the default voices in it. With an
    // empty list it would replace both by empty paths.
    GetSexRegeditInf();
    ReadConfig();
    std::unique_ptr<parlance::SpeechEngine> engine;
    try {
        engine = parlance::SpeechEngine::Create();
    } catch (...) {
        engine.reset();
    }
    if (!engine) {
        return 1;
    }
    // Ownership passes to the raw pointer here; Release is the place that deletes it.
    m_pVoice = engine.release();
    // A new engine starts from the stored settings, so a volume or rate set for the session only
    // does not survive a second Init.
    m_pVoice->SetVolume(m_nVolume);
    m_pVoice->SetRate(m_nReadSpeed);
    return 0;
}

void CVoiceSpeak::Release() {
    delete m_pVoice;
    // Null is the sign that the speaking calls and IsReady test, so it must follow the delete at
    // once. Deleting null is harmless, which lets Release run twice.
    m_pVoice = nullptr;
}

void CVoiceSpeak::Start() {
    if (m_pVoice != nullptr) {
        m_pVoice->Resume();
    }
}

void CVoiceSpeak::Pause() {
    if (m_pVoice != nullptr) {
        m_pVoice->Pause();
    }
}

void CVoiceSpeak::Stop() {
    if (m_pVoice != nullptr) {
        m_pVoice->Purge();
    }
}

void CVoiceSpeak::Speak(const wchar_t* text, int gender) {
    if (gender != 0 && gender != 1) {
        return;
    }
    SpeakWithVoice(text, gender == 0 ? m_strGirlSpeeker : m_strBoySpeeker);
    // The wait depends only on there being an engine; it also happens when the text or voice led
    // to no speech.
    if (m_pVoice != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CVoiceSpeak::Speak(const wchar_t* text, std::wstring voicePath) {
    SpeakWithVoice(text, voicePath);
}

void CVoiceSpeak::SpeakWithVoice(const wchar_t* text, const std::wstring& voicePath) {
    if (m_pVoice == nullptr || text == nullptr) {
        return;
    }
    try {
        // The voice is looked up in the engine, not in m_listSpeakInf, so speaking still works
        // after ClearList and with unlisted voices that FindVoice returned.
        const parlance::EngineVoice* voice = m_pVoice->Engine().FindByPath(voicePath);
        if (voice == nullptr) {
            return;
        }
        // The terminator's place is taken off the buffer size: 3024 - 1 leaves 3023 characters of
        // text.
        std::string utf8 = parlance::SpeakableUtf8(text, kSpeakBufferUnits - 1);
        if (!parlance::HasSomethingToSay(utf8)) {
            return;
        }
        m_pVoice->Speak(std::move(utf8), *voice);
    } catch (...) {
        // Out of memory: nothing is spoken.
    }
}

void CVoiceSpeak::SetVolume(int volume) {
    // 0 and 100 are ignored here, though ReadConfig accepts both from the file and
    // SetSessionVolume takes both.
    if (volume < 1 || volume > 99) {
        return;
    }
    if (m_pVoice != nullptr) {
        m_pVoice->SetVolume(volume);
    }
    // Kept and written even without an engine, so that the next successful Init applies it.
    m_nVolume = volume;
    TavelUtil::FS::WriteProfileInt(kSection, kKeyVolume, volume, m_strConfigFile);
}

int CVoiceSpeak::GetVolume() {
    return m_nVolume;
}

void CVoiceSpeak::SetRate(int rate) {
    // m_nReadSpeed is not touched, so GetReadSpeed goes on giving the stored speed and the next
    // Init returns to it.
    if (rate < -9 || rate > 9 || m_pVoice == nullptr) {
        return;
    }
    m_pVoice->SetRate(rate);
}

void CVoiceSpeak::SetReadSpeed(emReadSpeed speed) {
    // Stored without a range check: a speed of 15 is kept, written and returned by GetReadSpeed as
    // 15.
    m_nReadSpeed = speed;
    if (m_pVoice != nullptr) {
        m_pVoice->SetRate(speed);
    }
    TavelUtil::FS::WriteProfileInt(kSection, kKeyReadSpeed, speed, m_strConfigFile);
}

int CVoiceSpeak::GetReadSpeed() {
    return m_nReadSpeed;
}

void CVoiceSpeak::GetSexRegeditInf() {
    // Emptied before the engine is asked for, so when espeak-ng is not available the list ends up
    // empty, not stale.
    m_listSpeakInf.clear();
    parlance::Espeak* engine = parlance::Espeak::Get();
    if (engine == nullptr) {
        return;
    }
    for (const auto& voice : engine->Voices()) {
        st_SpeakInf info;
        info.strPath = parlance::VoicePathOf(voice.name);
        info.strName = voice.name;
        info.bBoy = voice.female ? 0 : 1;
        info.bChinese = !voice.language.empty() && voice.language.find("804") != std::string::npos;
        m_listSpeakInf.push_back(std::move(info));
    }
}

void CVoiceSpeak::ReadConfig() {
    using TavelUtil::FS::GetProfileStringW;
    // An empty value counts the same as a missing key. The fallback path is used in memory but not
    // written, unlike the volume and speed below.
    m_strBoySpeeker = GetProfileStringW(kSection, kKeyBoy, nullptr, m_strConfigFile);
    if (m_strBoySpeeker.empty()) {
        m_strBoySpeeker = parlance::VoicePathOf(kDefaultBoyName);
    }
    m_strGirlSpeeker = GetProfileStringW(kSection, kKeyGirl, nullptr, m_strConfigFile);
    if (m_strGirlSpeeker.empty()) {
        m_strGirlSpeeker = parlance::VoicePathOf(kDefaultGirlName);
    }

    // A value that is not a whole number counts as missing (and so does a
    // volume outside 0..100), so that a garbled file is repaired rather than
    // read as silence. A negative reading speed is a slow speed, kept.
    auto volume =
        ParseWholeInteger(GetProfileStringW(kSection, kKeyVolume, nullptr, m_strConfigFile));
    // A stored 0 or 100 is kept; 101, -3 or "loud" becomes 50, and 50 is written back.
    if (!volume || *volume < 0 || *volume > 100) {
        m_nVolume = kDefaultVolume;
        TavelUtil::FS::WriteProfileInt(kSection, kKeyVolume, m_nVolume, m_strConfigFile);
    } else {
        m_nVolume = static_cast<int>(*volume);
    }
    auto speed =
        ParseWholeInteger(GetProfileStringW(kSection, kKeyReadSpeed, nullptr, m_strConfigFile));
    if (!speed) {
        m_nReadSpeed = kDefaultReadSpeed;
        TavelUtil::FS::WriteProfileInt(kSection, kKeyReadSpeed, m_nReadSpeed, m_strConfigFile);
    } else {
        // No range check here: a stored -12 is read as -12.
        m_nReadSpeed = static_cast<int>(*speed);
    }

    // Keep the default voices if installed; otherwise take the last voice of
    // each gender met before both were found.
    bool boy_found = false, girl_found = false;
    std::wstring boy_candidate, girl_candidate;
    for (const auto& info : m_listSpeakInf) {
        if (info.strPath == m_strBoySpeeker) {
            boy_found = true;
        } else if (info.strPath == m_strGirlSpeeker) {
            girl_found = true;
        }
        // The loop stops early only when both defaults are found. If one is missing it runs to the
        // end, so that one's candidate is the last listed voice of its gender: with boy voices A
        // and C around girl voice B, a missing boy default becomes C.
        if (boy_found && girl_found) {
            break;
        }
        (info.bBoy == 1 ? boy_candidate : girl_candidate) = info.strPath;
    }
    if (!boy_found) {
        // The candidate is empty when the list has no voice of that gender, and then the default
        // path is empty too.
        m_strBoySpeeker = boy_candidate;
    }
    if (!girl_found) {
        m_strGirlSpeeker = girl_candidate;
    }
}

void CVoiceSpeak::GetSpeakInfList(std::list<st_SpeakInf>& out) {
    // Without this test clear would empty the very list that is to be copied.
    if (&out == &m_listSpeakInf) {
        return;
    }
    out.clear();
    out.insert(out.end(), m_listSpeakInf.begin(), m_listSpeakInf.end());
}

void CVoiceSpeak::ClearList() {
    m_listSpeakInf.clear();
}

void CVoiceSpeak::FindPathByName(std::wstring name, std::wstring& path) {
    for (const auto& info : m_listSpeakInf) {
        if (info.strName == name) {
            path = info.strPath;
            return;
        }
    }
}

void CVoiceSpeak::SetDefaultBoySpeeker(std::wstring& name) {
    if (name.empty()) {
        return;
    }
    for (const auto& info : m_listSpeakInf) {
        if (info.strName == name) {
            // The name alone decides; bBoy is not consulted. The change reaches the next Speak
            // with gender 1 and is written at once.
            m_strBoySpeeker = info.strPath;
            TavelUtil::FS::WriteProfileStringW(kSection, kKeyBoy, m_strBoySpeeker.c_str(),
                                               m_strConfigFile);
            return;
        }
    }
}

void CVoiceSpeak::SetDefaultGirlSpeeker(std::wstring& name) {
    if (name.empty()) {
        return;
    }
    for (const auto& info : m_listSpeakInf) {
        if (info.strName == name) {
            m_strGirlSpeeker = info.strPath;
            TavelUtil::FS::WriteProfileStringW(kSection, kKeyGirl, m_strGirlSpeeker.c_str(),
                                               m_strConfigFile);
            return;
        }
    }
}

std::wstring CVoiceSpeak::GetDefaultBoySpeeker() {
    return m_strBoySpeeker;
}

std::wstring CVoiceSpeak::GetDefaultGirlSpeeker() {
    return m_strGirlSpeeker;
}

bool CVoiceSpeak::HasSomethingToSay(const wchar_t* text) {
    try {
        // Uses the same limit and filter as SpeakWithVoice, so the answer agrees with what Speak
        // would do with this text.
        return parlance::HasSomethingToSay(parlance::SpeakableUtf8(text, kSpeakBufferUnits - 1));
    } catch (...) {
        return false;
    }
}

bool CVoiceSpeak::PrepareAudioOutput() {
    return m_pVoice != nullptr && m_pVoice->PrepareOutput();
}

bool CVoiceSpeak::WaitUntilDone(unsigned long milliseconds) {
    if (m_pVoice == nullptr) {
        // Without an engine nothing can be queued, so a caller waiting for the end is not held up.
        return true;
    }
    return m_pVoice->WaitUntilDone(std::chrono::milliseconds(milliseconds));
}

void CVoiceSpeak::SetSessionVolume(int volume) {
    // m_nVolume keeps the stored value, so GetVolume does not show this change. Values outside the
    // range are ignored, not clamped.
    if (m_pVoice != nullptr && volume >= 0 && volume <= 100) {
        m_pVoice->SetVolume(volume);
    }
}

namespace {

parlance::Prosody ProsodyOf(const parlance::SpeechStyle& style, int rate) {
    parlance::Prosody prosody;
    // A positive speed wins over the rate and is clamped: 600 becomes 525 and 20 becomes 80. With
    // 0 or less the rate decides.
    prosody.wordsPerMinute =
        style.wordsPerMinute > 0
            ? std::clamp(style.wordsPerMinute, kSlowestWordsPerMinute, kFastestWordsPerMinute)
            : parlance::WordsPerMinuteForRate(rate);
    prosody.pitch = std::clamp(style.pitch, 0, 100);
    prosody.ssml = style.ssml;
    return prosody;
}

}  // namespace

void CVoiceSpeak::SetSessionStyle(const parlance::SpeechStyle& style) {
    if (m_pVoice != nullptr) {
        parlance::Prosody prosody = ProsodyOf(style, 0);
        // The rate of 0 above is only a filler. When the style names no speed, 0 is passed on in
        // place of the computed figure, which would otherwise fix the speed at that of rate 0 and
        // override SetRate.
        m_pVoice->SetStyle(style.wordsPerMinute > 0 ? prosody.wordsPerMinute : 0, prosody.pitch,
                           prosody.ssml);
    }
}

void CVoiceSpeak::GetVoiceInfoList(std::vector<parlance::VoiceInfo>& out) {
    out.clear();
    // Built from the engine's voices, not from m_listSpeakInf, so ClearList does not affect it.
    parlance::Espeak* engine = parlance::Espeak::Get();
    if (engine == nullptr) {
        return;
    }
    try {
        for (const auto& voice : engine->Voices()) {
            parlance::VoiceInfo info;
            info.name = voice.name;
            info.path = parlance::VoicePathOf(voice.name);
            info.espeakVoice = voice.Spec();
            info.languages = voice.languages;
            info.female = voice.female;
            info.chinese = voice.language == "804";
            out.push_back(std::move(info));
        }
    } catch (...) {
        // A failure midway leaves out empty, so the caller does not take a partial list for the
        // whole.
        out.clear();
    }
}

bool CVoiceSpeak::FindVoice(const std::wstring& spec, std::wstring& path) {
    try {
        // Listed names are tried first and compared whole, case included, so that they match
        // before espeak-ng interprets the text as a file, tag or variant.
        for (const auto& info : m_listSpeakInf) {
            if (info.strName == spec) {
                path = info.strPath;
                return true;
            }
        }
        parlance::Espeak* engine = parlance::Espeak::Get();
        const parlance::EngineVoice* voice =
            engine != nullptr ? engine->Resolve(platform::ToUtf8(spec)) : nullptr;
        if (voice == nullptr) {
            return false;
        }
        // The path is made from the resolved voice's own name, not from spec, so that \"en-us\"
        // and a full voice name lead to a path of the same form. It is assigned only on success.
        path = parlance::VoicePathOf(voice->name);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The engine, voice and speakable text of a WAV file; nothing (with the
// reason for SpeakToWave's 1) when one is missing.
struct WaveJob {
    // Both pointers are borrowed from the shared engine; the job owns only its text.
    parlance::Espeak* engine = nullptr;
    const parlance::EngineVoice* voice = nullptr;
    std::string utf8;
};

std::optional<WaveJob> PrepareWave(const wchar_t* text, const std::wstring& voicePath) {
    WaveJob job;
    // The shared engine is used, not m_pVoice, so WAV output works before a successful Init and
    // after Release.
    job.engine = parlance::Espeak::Get();
    if (job.engine == nullptr || text == nullptr) {
        return std::nullopt;
    }
    job.voice = job.engine->FindByPath(voicePath);
    job.utf8 = parlance::SpeakableUtf8(text, kSpeakBufferUnits - 1);
    if (job.voice == nullptr || !parlance::HasSomethingToSay(job.utf8)) {
        return std::nullopt;
    }
    return job;
}

}  // namespace

long CVoiceSpeak::SpeakToWave(const wchar_t* text, const std::wstring& voicePath, int volume,
                              int rate, std::string& wav, const parlance::SpeechStyle& style) {
    try {
        auto job = PrepareWave(text, voicePath);
        if (!job) {
            return 1;
        }
        // Zeros hold the place of the 44-byte WAV header until the length of the samples is known.
        // The reservation that follows only saves reallocations: 100 bytes of text reserve 256044
        // bytes.
        std::string bytes(44, '\0');
        // About 2.5 kB of samples per character of text at the normal rate.
        bytes.reserve(std::min<size_t>(44 + job->utf8.size() * 2560, size_t{64} << 20));
        auto data = parlance::SynthesizeWave(*job->engine, job->utf8, *job->voice, volume,
                                             ProsodyOf(style, rate), [&](std::string_view block) {
                                                 bytes.append(block);
                                                 return true;
                                             });
        // The header's size fields have 32 bits, and the RIFF size is the data length plus the 36
        // header bytes that follow that field. Longer data, above 4294967259 bytes, would wrap
        // around.
        if (!data || *data > UINT32_MAX - 36) {
            return 1;
        }
        bytes.replace(
            0, 44, parlance::WaveHeader(job->engine->SampleRate(), static_cast<uint32_t>(*data)));
        // Assigned as the last step, so each failing path before it leaves the caller's wav as it
        // was.
        wav = std::move(bytes);
        return 0;
    } catch (...) {
        return 1;
    }
}

long CVoiceSpeak::SpeakToWaveFile(const wchar_t* text, const std::wstring& voicePath, int volume,
                                  int rate, const std::string& file,
                                  const parlance::SpeechStyle& style) {
    try {
        // The job is prepared before the file is opened, so an unknown voice or a text with
        // nothing to speak returns 1 without touching the target.
        auto job = PrepareWave(text, voicePath);
        parlance::OutputFile out;
        // The samples go to the file as they come (into a FIFO or a device,
        // once whole), behind a header whose sizes are known at the end.
        if (!job || !out.Open(file) || !out.Append(std::string(44, '\0'))) {
            return 1;
        }
        // The callback returns Append's result, so a failed write is reported back to the
        // synthesis while it runs.
        auto data = parlance::SynthesizeWave(
            *job->engine, job->utf8, *job->voice, volume, ProsodyOf(style, rate),
            [&](std::string_view block) { return out.Append(block); });
        if (!data || *data > UINT32_MAX - 36) {
            return 1;
        }
        // Finish receives the real header for the 44 zeros at the front, and its result decides
        // the return value: the file counts as written only when this succeeds.
        return out.Finish(
                   parlance::WaveHeader(job->engine->SampleRate(), static_cast<uint32_t>(*data)))
                   ? 0
                   : 1;
    } catch (...) {
        return 1;
    }
}

long CVoiceSpeak::SpeakToWaveFile(const wchar_t* text, const std::wstring& voicePath, int volume,
                                  int rate, const std::wstring& file,
                                  const parlance::SpeechStyle& style) {
    try {
        // The string overload catches its own exceptions; the handler here covers the conversion
        // of the file name.
        return SpeakToWaveFile(text, voicePath, volume, rate, platform::ToUtf8(file), style);
    } catch (...) {
        return 1;
    }
}
