/*
 * Turns speech from an audio input into text for the host. InitWith builds a chain of a
 * recogniser, an event context on it and a dictation grammar on that, after releasing any earlier
 * chain; the host then collects what was heard with GetText or GetPhrases. Both drain the same
 * queue in the context, so a recognition goes to whichever is called first. Start and Stop change
 * the state of the recogniser, which other objects may share, so IsDictationOn asks it afresh. An
 * Init result of 1 means the media framework did not start; 0 alone does not prove that dictation
 * runs.
 */
#include "parlance/SpeechRecognition.h"

#include "platform/message_window.h"
#include "platform/text.h"
#include "recognition_audio.h"
#include "recognition_desktop.h"
#include "recognition_engine.h"
#include "recognition_models.h"
#include "recognition_text.h"

using parlance::RecoContext;
using parlance::Recognizer;
using parlance::RecoGrammar;

CSpeechRecognition::CSpeechRecognition() = default;

// A copy shares the recogniser, context and grammar with its source, so a recognition taken
// through one of them is gone for the other.
CSpeechRecognition::CSpeechRecognition(const CSpeechRecognition& other) = default;

CSpeechRecognition& CSpeechRecognition::operator=(const CSpeechRecognition& other) {
    if (this != &other) {
        // Let go of the replaced objects in the order Release does.
        m_cpRecoGrammar = other.m_cpRecoGrammar;
        m_cpRecoContext = other.m_cpRecoContext;
        m_cpRecognizer = other.m_cpRecognizer;
        m_strError = other.m_strError;
        m_bDictationOn = other.m_bDictationOn;
    }
    return *this;
}

CSpeechRecognition::~CSpeechRecognition() {
    Release();
}

long CSpeechRecognition::Init(HWND hwnd, int shared) {
    return InitWith(hwnd, shared, nullptr);
}

long CSpeechRecognition::Init(HWND hwnd, int shared, const std::wstring& audioFile) {
    try {
        return Init(hwnd, shared, platform::ToUtf8(audioFile));
    } catch (...) {
        return 0;
    }
}

long CSpeechRecognition::Init(HWND hwnd, int shared, const std::string& audioFile) {
    if (audioFile.empty()) {
        // The framework is checked first, so that an empty name still gives 1 when it cannot
        // start, as the other forms do. Otherwise the previous session is ended, and IsDictationOn
        // gives 0 afterwards.
        if (!parlance::InitMediaFramework()) {
            m_strError = L"Error intialization COM";
            return 1;
        }
        Release();
        m_strError = L"No audio file named";
        return 0;
    }
    try {
        parlance::RecognizerSettings settings;
        settings.audio_file = audioFile;
        return InitWith(hwnd, shared, &settings);
    } catch (...) {
        return 0;
    }
}

long CSpeechRecognition::Init(HWND hwnd, int shared, const parlance::RecognizerSettings& settings) {
    return InitWith(hwnd, shared, &settings);
}

long CSpeechRecognition::InitWith(HWND hwnd, int shared,
                                  const parlance::RecognizerSettings* settings) {
    if (!parlance::InitMediaFramework()) {
        m_strError = L"Error intialization COM";
        return 1;
    }
    // A second Init starts over with new service objects.
    Release();
    m_strError.clear();

    m_cpRecognizer = Recognizer::Create(shared != 0, settings, m_strError);
    if (!m_cpRecognizer) {
        return 0;
    }
    m_cpRecoContext = std::make_shared<RecoContext>(m_cpRecognizer);
    // The window is set before the input starts, so that the first recognition already has
    // somewhere to be announced.
    m_cpRecoContext->SetNotifyWindowMessage(hwnd, parlance::kWM_RECOEVENT, 0, 0);

    // Null when there are no settings or they name no file.
    const std::string* file =
        settings != nullptr && !settings->audio_file.empty() ? &settings->audio_file : nullptr;
    if (!m_cpRecognizer->SetInput(file, m_strError) ||
        !m_cpRecognizer->SetRecoState(Recognizer::State::kActive)) {
        if (m_strError.empty()) {
            m_strError = L"The audio input cannot start";
        }
        return 0;
    }

    auto grammar = std::make_shared<RecoGrammar>(m_cpRecoContext);
    if (!grammar->LoadDictation() || !grammar->SetDictationState(true)) {
        m_strError = L"Dictation cannot be started";
        return 0;
    }
    // The grammar is kept only once dictation runs. After an earlier return m_cpRecoGrammar is
    // still null, so IsDictationOn gives 0 even if the recogniser is already active.
    m_cpRecoGrammar = std::move(grammar);
    m_bDictationOn = 1;
    return 0;
}

void CSpeechRecognition::Release() {
    // The reverse of the building order: the grammar was made from the context and the context
    // from the recogniser, so each is let go before what it was built on.
    m_cpRecoGrammar.reset();
    m_cpRecoContext.reset();
    m_cpRecognizer.reset();
    m_bDictationOn = 0;
}

void CSpeechRecognition::Destroy() {
    Release();
}

int CSpeechRecognition::Start() {
    if (!m_cpRecognizer || !m_cpRecognizer->SetRecoState(Recognizer::State::kActiveAlways)) {
        return 0;
    }
    // Called only to bring m_bDictationOn up to date with the new state; its result is not needed
    // here.
    IsDictationOn();
    return 1;
}

int CSpeechRecognition::Stop() {
    if (!m_cpRecognizer || !m_cpRecognizer->SetRecoState(Recognizer::State::kInactive)) {
        return 0;
    }
    IsDictationOn();
    return 1;
}

void CSpeechRecognition::GetText(wchar_t** text, unsigned long start, unsigned long count) {
    // A null text returns before the queue is touched, so the waiting recognitions stay for a
    // later call.
    if (!m_cpRecoContext || text == nullptr) {
        return;
    }
    // Every queued recognition is taken; the last one's text is handed out.
    std::optional<std::wstring> last;
    // With three recognitions waiting, last is overwritten twice and only the third one's text is
    // handed out; the first two are gone. With none waiting, *text keeps its old value.
    while (auto event = m_cpRecoContext->TakeEvent()) {
        if (count == parlance::kSP_GETWHOLEPHRASE) {
            last = parlance::PhraseText(event->text);
        } else {
            last = parlance::WordsText(event->text, start, count);
        }
    }
    if (last) {
        if (wchar_t* copy = parlance::CopyForCaller(*last)) {
            *text = copy;
        }
    }
}

size_t CSpeechRecognition::GetPhrases(std::vector<parlance::Phrase>& out) {
    if (!m_cpRecoContext) {
        return 0;
    }
    size_t taken = 0;
    try {
        // Appends to out without emptying it: with 2 phrases already there and 3 events waiting,
        // out ends with 5 and the call returns 3.
        while (auto event = m_cpRecoContext->TakeEvent()) {
            parlance::Phrase phrase;
            phrase.text = parlance::PhraseText(event->text);
            phrase.words = platform::FromUtf8(event->text);
            phrase.start = event->start;
            phrase.end = event->end;
            phrase.confidence = event->confidence;
            out.push_back(std::move(phrase));
            // Counted after push_back, so the result matches what was appended even when memory
            // runs out midway.
            ++taken;
        }
    } catch (...) {
        // Out of memory: what was appended stays.
    }
    return taken;
}

long CSpeechRecognition::InitTokenList(HWND hwnd, int comboBox) {
    using namespace parlance;
    if (hwnd == nullptr) {
        return kE_INVALIDARG;
    }
    auto tokens = InstalledRecognizers();
    if (tokens.empty()) {
        return kSPERR_NO_MORE_ITEMS;
    }
    const uint32_t add = comboBox != 0 ? kCB_ADDSTRING : kLB_ADDSTRING;
    const uint32_t set_data = comboBox != 0 ? kCB_SETITEMDATA : kLB_SETITEMDATA;
    const uint32_t select = comboBox != 0 ? kCB_SETCURSEL : kLB_SETCURSEL;
    long result = kS_OK;
    bool first = true;
    for (const RecognizerToken* token : tokens) {
        // The reply is the position where the entry landed, which in a sorted box need not be the
        // end; the messages below need it. The combo box error codes serve for list boxes too,
        // since both kinds use the same values.
        intptr_t index = hwnd->Send(add, 0, reinterpret_cast<intptr_t>(token->description.c_str()));
        if (index == kCB_ERR || index == kCB_ERRSPACE) {
            result = kE_OUTOFMEMORY;
            continue;
        }
        result = kS_OK;
        // The entry holds the token's address, not a copy, so the token must stay alive as long as
        // the box may be asked for it.
        hwnd->Send(set_data, static_cast<uintptr_t>(index), reinterpret_cast<intptr_t>(token));
        if (first) {
            hwnd->Send(select, static_cast<uintptr_t>(index), 0);
            first = false;
        }
    }
    return result;
}

long CSpeechRecognition::MicrophoneSetup(HWND /*hwnd*/) {
    if (!m_cpRecognizer) {
        return parlance::kSPERR_UNINITIALIZED;
    }
    return parlance::StartSoundInputSettings() ? parlance::kS_OK : parlance::kE_FILE_NOT_FOUND;
}

long CSpeechRecognition::VoiceTraining(HWND /*hwnd*/) {
    if (!m_cpRecognizer) {
        return parlance::kSPERR_UNINITIALIZED;
    }
    return parlance::kE_NOTIMPL;
}

int CSpeechRecognition::IsDictationOn() {
    // The recogniser's state, not a flag of this object: every object that
    // shares the recogniser sees a Start or Stop made through another.
    m_bDictationOn = m_cpRecoGrammar && m_cpRecognizer &&
                             m_cpRecognizer->GetRecoState() != Recognizer::State::kInactive
                         ? 1
                         : 0;
    return m_bDictationOn;
}

std::wstring CSpeechRecognition::GetErrorString() {
    try {
        // A set-up error goes first. An input failure is looked up only when m_strError is empty
        // and is not stored there, so each call asks the recogniser again.
        if (m_strError.empty() && m_cpRecognizer) {
            // The input failed after the set-up (a read error in the file, a
            // device that went away): the reading ended there.
            std::wstring input = m_cpRecognizer->InputError();
            if (!input.empty()) {
                return L"The audio input failed before its end (" + input + L")";
            }
        }
        return m_strError;
    } catch (...) {
        return {};
    }
}

int CSpeechRecognition::IsInputFinished() {
    return m_cpRecognizer && m_cpRecognizer->InputFinished() ? 1 : 0;
}
