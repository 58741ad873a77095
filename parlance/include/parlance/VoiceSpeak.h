// CVoiceSpeak: reads text aloud for the host.
//
// One object per process, reached through GetInstance. It keeps the list of
// installed voices (each with its gender and whether it speaks Chinese), two
// default voices chosen by the user (a boy voice and a girl voice), and the
// volume and reading speed. These four settings live in section "Speeker" of
// Locale/SystemConfig.ini under the installation folder (see Toolbelt's
// GetModulePath): keys "Boy" and "Girl" (voice paths), "Volume" and
// "ReadSpeed" (decimal integers).
//
// The voices are espeak-ng's: every language voice, and beside each one a
// female variant, since espeak-ng's language voices are all male. A voice is
// named by its path: "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Speech\Voices\Tokens\"
// followed by its name ("English (America)", "English (America) female"),
// the form the host stores.
//
// Speech is asynchronous: Speak queues the text and returns at once; a thread
// of the object synthesises it and plays it through the default audio output
// (GStreamer's autoaudiosink), which the first Speak opens. Pause holds the output within one audio
// buffer, Start resumes where it held, Stop drops the queued and current speech.
//
// All calls come from the host's thread (the object has no lock of its own
// for them); the speech thread is the object's business. No call throws.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "parlance/parlance_export.h"

// One installed voice; the host receives copies in a list.
struct st_SpeakInf {
    std::wstring strPath;  // "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Speech\Voices\Tokens\" + name
    std::wstring strName;  // the voice's name alone
    int bBoy = 1;          // 0 for a female voice, else 1
    int bChinese = 0;      // 1 for a Mandarin or Cantonese voice, else 0
};

// The reading speed, handed to the voice as its speaking rate. Every value
// from -10 (slowest) to 10 (fastest) is meaningful; values outside are
// stored as given and spoken at the nearest end.
enum emReadSpeed : int {
    READSPEED_SLOWEST = -10,
    READSPEED_SLOW = -5,
    READSPEED_NORMAL = 0,
    READSPEED_FAST = 5,
    READSPEED_FASTEST = 10,
};

namespace parlance {
class SpeechEngine;

// A voice as espeak-ng knows it, for programs (the host's record is
// st_SpeakInf).
struct VoiceInfo {
    std::wstring name;                   // st_SpeakInf::strName
    std::wstring path;                   // st_SpeakInf::strPath
    std::string espeakVoice;             // what espeak-ng -v takes: "gmw/en-US", "gmw/en-US+f3"
    std::vector<std::string> languages;  // its language tags, the main one first ("en-us", "en")
    bool female = false;
    bool chinese = false;
};

// How speech sounds beyond volume and rate, for programs: this process only,
// never stored.
struct SpeechStyle {
    int wordsPerMinute = 0;  // 80..525; 0: from the rate
    int pitch = 50;          // 0..100; 50 is the voice's own
    bool ssml = false;       // the text is SSML, read by the engine
};
}  // namespace parlance

class PARLANCE_EXPORT CVoiceSpeak {
  public:
    // The object, created on the first call (which runs Init and then lists
    // the voices once more); returned also when Init failed.
    static CVoiceSpeak* GetInstance();
    // The object; null until the first GetInstance.
    static CVoiceSpeak* m_pInstance;

    // Starts the speech engine, lists the voices and reads the settings. 0
    // on success; 1 when espeak-ng cannot start, after which every speaking
    // call does nothing (the voice list and the settings still work). The
    // audio output is not opened here but when something is first to be
    // heard (Speak, PrepareAudioOutput): listing voices or writing a WAV file
    // never touches a sound card.
    long Init();
    // Stops speaking and forgets the engine: nothing is spoken afterwards.
    void Release();

    void Start();  // resumes paused speech where it held
    void Pause();  // holds the output within one audio buffer
    void Stop();   // drops all queued and current speech at once

    // Speaks with the default girl voice (gender 0) or boy voice (gender 1),
    // then waits 10 ms; any other gender does nothing.
    void Speak(const wchar_t* text, int gender);
    // Speaks with the voice of the given path; a path that names no
    // installed voice speaks nothing. Text is cut at 3023 characters; null
    // text and text with nothing to speak (only white space, control
    // characters and replacement characters) speak nothing. Without an audio
    // output nothing is spoken.
    void Speak(const wchar_t* text, std::wstring voicePath);

    // 1 to 99 only: sets the volume, stores it and writes "Volume".
    void SetVolume(int volume);
    int GetVolume();
    // -9 to 9 only: sets the speaking rate for this process; not stored.
    void SetRate(int rate);
    // Stores the speed, sets it as the speaking rate and writes "ReadSpeed".
    void SetReadSpeed(emReadSpeed speed);
    int GetReadSpeed();

    // Rebuilds the voice list from the engine, in a stable order.
    void GetSexRegeditInf();
    // Reads the settings and puts an installed voice in place of a default
    // voice that is not installed (without writing it).
    void ReadConfig();
    // Copies the voice list into `out` (emptied first), unless `out` is the
    // object's own list.
    void GetSpeakInfList(std::list<st_SpeakInf>& out);
    void ClearList();
    // The path of the first voice named exactly `name` (case counts); `path`
    // is left alone when there is none.
    void FindPathByName(std::wstring name, std::wstring& path);
    // Make the named voice the default boy (girl) voice and write its path
    // to "Boy" ("Girl"); an empty or unknown name changes nothing.
    void SetDefaultBoySpeeker(std::wstring& name);
    void SetDefaultGirlSpeeker(std::wstring& name);
    // The paths of the default voices.
    std::wstring GetDefaultBoySpeeker();
    std::wstring GetDefaultGirlSpeeker();

    // Beyond the host's interface, for programs and tests:

    // True when Init succeeded and Release has not come since: the object
    // has an engine (an audio output is opened when first needed).
    bool IsReady() const { return m_pVoice != nullptr; }
    // True when `text` (read as Speak reads it) holds something to speak: a
    // character other than white space, control characters and U+FFFD.
    static bool HasSomethingToSay(const wchar_t* text);
    // Opens the audio output now, if it is not open yet (the first Speak
    // does so itself). True when the object can be heard; false without an
    // engine or without an audio output (autoaudiosink finding nothing but a
    // fake sink).
    bool PrepareAudioOutput();
    // Waits until everything queued has been played, at most `milliseconds`.
    // True when nothing is left to play (also when there is no engine).
    bool WaitUntilDone(unsigned long milliseconds);
    // 0 to 100: sets the volume for this process only; not stored, not
    // written (as SetRate is for the rate).
    void SetSessionVolume(int volume);
    // Words per minute, pitch and SSML of the texts spoken from now on, for
    // this process only. Values outside the ranges are taken as the nearest.
    void SetSessionStyle(const parlance::SpeechStyle& style);
    // Every voice of the list with its espeak-ng voice and language tags.
    void GetVoiceInfoList(std::vector<parlance::VoiceInfo>& out);
    // Finds a voice as espeak-ng's -v does: a name of the list, an espeak-ng
    // voice file ("gmw/en-US"), a voice name or a language tag ("en-us",
    // "cmn"), each optionally with a variant ("en+f3", "de+klatt"). Sets
    // `path` to a path that Speak takes and returns true; false (`path`
    // unchanged) when espeak-ng has no such voice or variant. A variant
    // other than the listed female one makes a voice that is not listed.
    bool FindVoice(const std::wstring& spec, std::wstring& path);
    // Synthesises `text` with the voice of `voicePath` at `volume` (0-100)
    // and `rate` (-10..10; the style's words per minute, when given, take
    // its place) into the bytes of a 16-bit mono WAV file,
    // synchronously. Needs espeak-ng but no audio output. 0 on success; 1
    // when the voice is unknown, the text has nothing to speak (see Speak)
    // or the engine is missing; `wav` is then left alone.
    long SpeakToWave(const wchar_t* text, const std::wstring& voicePath, int volume, int rate,
                     std::string& wav, const parlance::SpeechStyle& style = {});
    // The same, written to `file` as the tools one knows write: through
    // symbolic links, into a FIFO or a character device (/dev/null), and
    // replacing atomically only a regular file or nothing. `file` is a file
    // name as bytes (the narrow form takes any bytes, UTF-8 or not; the wide
    // form is converted to UTF-8). 1 also when the file cannot be written.
    long SpeakToWaveFile(const wchar_t* text, const std::wstring& voicePath, int volume, int rate,
                         const std::string& file, const parlance::SpeechStyle& style = {});
    long SpeakToWaveFile(const wchar_t* text, const std::wstring& voicePath, int volume, int rate,
                         const std::wstring& file, const parlance::SpeechStyle& style = {});

  private:
    CVoiceSpeak();
    ~CVoiceSpeak();
    CVoiceSpeak(const CVoiceSpeak&) = delete;
    CVoiceSpeak& operator=(const CVoiceSpeak&) = delete;

    void SpeakWithVoice(const wchar_t* text, const std::wstring& voicePath);

    parlance::SpeechEngine* m_pVoice = nullptr;
    std::list<st_SpeakInf> m_listSpeakInf;
    std::wstring m_strBoySpeeker;
    std::wstring m_strGirlSpeeker;
    std::wstring m_strConfigFile;
    int m_nVolume = 50;
    int m_nReadSpeed = 0;
};
