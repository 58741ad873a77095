// CSpeechRecognition: free dictation for the host.
//
// Init sets up a recogniser on the default microphone with a dictation
// grammar. The recogniser listens on a thread of its own: it cuts the audio
// into utterances at silences, decodes each one, queues its result and posts
// message 0x466 (kWM_RECOEVENT) with both parameters 0 to the window given to
// Init. The host answers each message by calling GetText, which takes every
// queued result and hands out the text of the last one.
//
// The recogniser is pocketsphinx with an installed acoustic model, language
// model and dictionary (Debian's general English model by default); audio
// comes from the default capture device through GStreamer (autoaudiosrc),
// converted to 16 kHz mono. The owner window is a platform::MessageWindow
// (<platform/message_window.h>, linked with tabulo::platform),
// the stand-in for a window handle. The set of installed recognisers is
// every acoustic model under the model folder (TABULO_SPEECH_MODELS when set,
// else pocketsphinx's own model folder) that has a language model and a
// dictionary beside it; Init uses the first of them.
//
// Objects are cheap handles on three counted service objects (recogniser,
// recognition context, dictation grammar): a copy shares them, and they live
// until the last copy lets go. With `shared` non-zero, Init joins the one
// recogniser of the process that every shared object uses; with 0 it makes a
// recogniser of its own. Releasing the last handle on a context stops its
// notifications before the release returns: no message reaches the window
// after that.
//
// Threads: the host calls every method from its own thread (a handle has no
// lock of its own); recognition runs on the recogniser's thread, which only
// posts to the window. The window must outlive the context (Release, Destroy
// or the destruction of the last copy). No method throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parlance/parlance_export.h"

namespace platform {
class MessageWindow;
}

namespace parlance {

// The owner window that receives the notifications and the host's list or
// combo box of InitTokenList.
using HWND = platform::MessageWindow*;

class Recognizer;
class RecoContext;
class RecoGrammar;

// One installed recogniser: an acoustic model with its language model and
// dictionary. InitTokenList stores a pointer to one as each item's data;
// tokens live as long as the process (the control may keep them).
struct RecognizerToken {
    std::wstring description;    // the text shown in the host's control
    std::string acoustic_model;  // folder of the acoustic model
    std::string language_model;  // language model file
    std::string dictionary;      // pronunciation dictionary file
};

// How a program wants its recogniser, beyond the host's interface (Init with
// these settings): another installed recogniser, other model files (as
// pocketsphinx_continuous's -hmm, -lm and -dict), keyword spotting or a
// grammar instead of free dictation, and a sound file as input.
struct RecognizerSettings {
    // The input: a sound file, named as bytes (UTF-8 or not); empty for the
    // default capture device.
    std::string audio_file;
    // An installed recogniser (an item's data from InitTokenList); null for
    // the first one.
    const RecognizerToken* recognizer = nullptr;
    // Each, when not empty, replaces the recogniser's own file or folder.
    std::string acoustic_model;  // folder of an acoustic model
    std::string language_model;  // language model file
    std::string dictionary;      // pronunciation dictionary file
    // Keyword spotting: only this phrase is listened for, heard when its
    // score passes `keyphrase_threshold` (pocketsphinx's -kws_threshold;
    // lower hears more, and more wrongly; 0 takes pocketsphinx's own).
    std::string keyphrase;
    double keyphrase_threshold = 0;
    // A JSGF grammar file: only what it allows is heard.
    std::string grammar;
};

// One recognised phrase with where it lies in the input and how sure the
// recogniser is, for programs (GetPhrases).
struct Phrase {
    std::wstring text;      // as GetText's whole phrase
    std::wstring words;     // the words as recognised
    double start = 0;       // seconds from the start of the input to its first word
    double end = 0;         // ... to the end of its last word
    double confidence = 0;  // 0..1, the recogniser's posterior probability
};

// The notification posted to the owner window for every queued recognition
// (the first user message 0x400 plus 102).
inline constexpr uint32_t kWM_RECOEVENT = 0x466;

// Result codes (32-bit HRESULT values, sign-extended to long).
inline constexpr long kS_OK = 0;
inline constexpr long kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr long kE_NOTIMPL = static_cast<int32_t>(0x80004001u);
inline constexpr long kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr long kE_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
// A program that is not installed (the sound-input settings program).
inline constexpr long kE_FILE_NOT_FOUND = static_cast<int32_t>(0x80070002u);
// No (more) recognisers installed.
inline constexpr long kSPERR_NO_MORE_ITEMS = static_cast<int32_t>(0x80045039u);
// The call needs a recogniser and the object has none (no Init, or Release).
inline constexpr long kSPERR_UNINITIALIZED = static_cast<int32_t>(0x80045001u);

// The count that asks GetText for the whole phrase.
inline constexpr unsigned long kSP_GETWHOLEPHRASE = 0xFFFFFFFFul;

// Messages of a host's combo box and list box that InitTokenList sends.
inline constexpr uint32_t kCB_ADDSTRING = 0x143;
inline constexpr uint32_t kCB_SETITEMDATA = 0x151;
inline constexpr uint32_t kCB_SETCURSEL = 0x14E;
inline constexpr uint32_t kLB_ADDSTRING = 0x180;
inline constexpr uint32_t kLB_SETITEMDATA = 0x19A;
inline constexpr uint32_t kLB_SETCURSEL = 0x186;
// What a control answers to "add string" when it cannot add the item.
inline constexpr intptr_t kCB_ERR = -1;
inline constexpr intptr_t kCB_ERRSPACE = -2;

}  // namespace parlance

class PARLANCE_EXPORT CSpeechRecognition {
  public:
    using HWND = parlance::HWND;

    // No service objects, an empty error text, dictation off.
    CSpeechRecognition();
    // Shares the three service objects; copies the error text and the flag.
    CSpeechRecognition(const CSpeechRecognition& other);
    CSpeechRecognition& operator=(const CSpeechRecognition& other);
    // Lets go of the service objects this copy holds.
    ~CSpeechRecognition();

    // Sets up recogniser, recognition context, notifications to `hwnd`, the
    // default audio input and the dictation grammar, and starts listening.
    // Returns 1 when the media framework cannot be initialised (error text
    // "Error intialization COM"), 0 in every other case. A step that fails
    // ends the set-up: the objects made so far stay (without a grammar
    // nothing is recognised) and GetErrorString tells what failed.
    long Init(HWND hwnd, int shared);
    // The same, with the audio read from a sound file instead of the default
    // capture device (any format GStreamer decodes; WAV is what is meant),
    // as fast as the recogniser takes it. When the file ends, the last
    // utterance is decoded and IsInputFinished becomes 1. `shared` objects
    // keep the input the shared recogniser already has.
    long Init(HWND hwnd, int shared, const std::wstring& audioFile);
    // The same with the file named as bytes (any bytes, UTF-8 or not), as a
    // program has it from its command line; the wide form is converted to
    // UTF-8.
    long Init(HWND hwnd, int shared, const std::string& audioFile);
    // The same with a program's settings (see parlance::RecognizerSettings).
    // A shared recogniser that already runs keeps its own settings; with
    // `shared` 0 the settings make a recogniser of this object's own.
    // Settings that cannot be loaded (a missing file, a bad grammar) end the
    // set-up with the reason in GetErrorString.
    long Init(HWND hwnd, int shared, const parlance::RecognizerSettings& settings);

    // Both let go of the grammar, the context and the recogniser, in that
    // order; dictation is then off.
    void Release();
    void Destroy();

    // Listening on (1) and off (0), also for every object that shares the
    // recogniser. 1 on success; 0 without a recogniser or audio input.
    int Start();
    int Stop();

    // Takes every queued recognition. When there was one, *text receives a
    // new string (release it with delete[]) holding the last one's text:
    // with count kSP_GETWHOLEPHRASE the whole phrase with its display forms
    // (first letter upper case, "I" and its contractions), `start` unused;
    // otherwise `count` words from word `start` (0 is the first) as
    // recognised, fewer when the phrase ends first, nothing when `start` is
    // past its last word. With nothing queued *text is left untouched.
    void GetText(wchar_t** text, unsigned long start, unsigned long count);

    // Takes every queued recognition, as GetText does, and appends each one
    // to `out` with its times and confidence (for programs that print them
    // all). Returns the number appended.
    size_t GetPhrases(std::vector<parlance::Phrase>& out);

    // Puts the installed recognisers into the host's combo box (`comboBox`
    // non-zero) or list box: "add string" with the description, "set item
    // data" with a const parlance::RecognizerToken*, and "set selection" on
    // the first item. kSPERR_NO_MORE_ITEMS when none is installed,
    // kE_OUTOFMEMORY when the control refuses an item, kE_INVALIDARG
    // without a window, else kS_OK.
    long InitTokenList(HWND hwnd, int comboBox);
    // Starts the desktop's sound-input settings program (pavucontrol or the
    // desktop's sound settings) without waiting for it: kS_OK when one was
    // started, kE_FILE_NOT_FOUND when none is installed,
    // kSPERR_UNINITIALIZED without a recogniser.
    long MicrophoneSetup(HWND hwnd);
    // Speaker training is not offered: kE_NOTIMPL (kSPERR_UNINITIALIZED
    // without a recogniser).
    long VoiceTraining(HWND hwnd);

    // 1 while dictation listens (after a complete Init, and Start), 0 after
    // construction, Stop, Release and Destroy. It is the recogniser's state:
    // a Start or Stop through another object that shares the recogniser
    // shows here too.
    int IsDictationOn();
    // The last error text; empty when nothing failed. After a complete
    // Init, the failure of the audio input part-way (a read error in the
    // file, a device lost), once IsInputFinished is 1.
    std::wstring GetErrorString();

    // With a sound file as input (Init above): 1 once the file has been read
    // to its end and its last utterance decoded, or reading it failed; else 0.
    // Then GetErrorString is empty when the whole file was read.
    int IsInputFinished();

  private:
    long InitWith(HWND hwnd, int shared, const parlance::RecognizerSettings* settings);

    std::shared_ptr<parlance::Recognizer> m_cpRecognizer;
    std::shared_ptr<parlance::RecoContext> m_cpRecoContext;
    std::shared_ptr<parlance::RecoGrammar> m_cpRecoGrammar;
    std::wstring m_strError;
    int m_bDictationOn = 0;
};
