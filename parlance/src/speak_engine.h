// The speech engine behind CVoiceSpeak: a queue of texts, a thread that
// synthesises them one after the other with espeak-ng, and the audio output
// that plays the samples. The output is opened when the first text is to be
// heard (or PrepareOutput asks for it), never before: a program that lists
// voices or writes files opens no sound card. Pause and volume given before
// that apply to the output when it opens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "speak_espeak.h"
#include "speak_output.h"

namespace parlance {

class SpeechEngine {
  public:
    // A running engine; null when espeak-ng cannot start.
    static std::unique_ptr<SpeechEngine> Create();
    ~SpeechEngine();  // drops what is queued and stops the thread
    SpeechEngine(const SpeechEngine&) = delete;
    SpeechEngine& operator=(const SpeechEngine&) = delete;

    Espeak& Engine() { return *espeak_; }

    // Opens the audio output unless it is open; false when there is none
    // (tried once: a missing output stays missing for this engine).
    bool PrepareOutput();
    // Queues UTF-8 text for the voice and returns at once. The speech thread
    // opens the output for the first text; without one, texts are dropped.
    void Speak(std::string utf8, const EngineVoice& voice);
    void Pause();
    void Resume();
    // Drops the queue and the speech being played.
    void Purge();
    void SetVolume(int volume);  // 0..100
    void SetRate(int rate);      // -10..10; applies from the next text
    // Words per minute (0: from the rate), pitch and SSML for the next texts.
    void SetStyle(int wordsPerMinute, int pitch, bool ssml);
    // Waits until everything queued has been played; false on timeout.
    bool WaitUntilDone(std::chrono::milliseconds timeout);

  private:
    struct Utterance {
        std::string text;
        const EngineVoice* voice;
    };

    explicit SpeechEngine(Espeak* espeak) : espeak_(espeak) {}
    void Run();
    // The output when it is open, else null.
    AudioOutput* Output();

    Espeak* espeak_;
    // Set once (under output_mutex_) and kept until the engine ends.
    std::mutex output_mutex_;
    std::unique_ptr<AudioOutput> output_;
    std::once_flag output_once_;  // the output is opened (or found missing) once
    bool paused_ = false;
    double gain_ = 1.0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Utterance> queue_;
    bool busy_ = false;      // a text is being synthesised
    bool stopping_ = false;  // the thread is to end
    uint64_t purges_ = 0;    // counts Purge calls
    int rate_ = 0;
    Prosody style_{0, 50, false};  // words per minute 0: from the rate
    std::thread thread_;
};

}  // namespace parlance
