// The speech engine behind CVoiceSpeak: a queue of texts, a thread that
// synthesises them one after the other with espeak-ng, and the audio output
// that plays the samples.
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
    // A running engine; null when espeak-ng or the audio output cannot start.
    static std::unique_ptr<SpeechEngine> Create();
    ~SpeechEngine();  // drops what is queued and stops the thread
    SpeechEngine(const SpeechEngine&) = delete;
    SpeechEngine& operator=(const SpeechEngine&) = delete;

    Espeak& Engine() { return *espeak_; }

    // Queues UTF-8 text for the voice; returns at once.
    void Speak(std::string utf8, const EngineVoice& voice);
    void Pause();
    void Resume();
    // Drops the queue and the speech being played.
    void Purge();
    void SetVolume(int volume);  // 0..100
    void SetRate(int rate);      // -10..10; applies from the next text
    // Waits until everything queued has been played; false on timeout.
    bool WaitUntilDone(std::chrono::milliseconds timeout);

  private:
    struct Utterance {
        std::string text;
        const EngineVoice* voice;
    };

    SpeechEngine(Espeak* espeak, std::unique_ptr<AudioOutput> output)
        : espeak_(espeak), output_(std::move(output)) {}
    void Run();

    Espeak* espeak_;
    std::unique_ptr<AudioOutput> output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Utterance> queue_;
    bool busy_ = false;      // a text is being synthesised
    bool stopping_ = false;  // the thread is to end
    int rate_ = 0;
    std::thread thread_;
};

}  // namespace parlance
