// The three service objects behind CSpeechRecognition:
//
//   Recognizer   the decoder, its audio input and the recognition thread;
//                one per process for shared objects, else one per Init.
//   RecoContext  a listener of a recogniser: its queue of recognitions and
//                the window it notifies.
//   RecoGrammar  the dictation grammar of a context; while it is active the
//                context receives recognitions.
//
// The recognition thread reads the audio, cuts it into utterances, decodes
// them and hands each text to every context with active dictation, which
// queues it and posts its notification. A context attaches to its recogniser
// when made and detaches when destroyed, under the recogniser's lock: once
// its destructor has returned, nothing is queued or posted for it any more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlance/SpeechRecognition.h"

namespace parlance {

class AudioInput;
class Decoder;

// One recognised utterance: its words as recognised (lower case, single
// spaces), where they lie in the input, and the recogniser's confidence.
struct Recognition {
    std::string text;
    double start = 0;  // seconds from the start of the input
    double end = 0;
    double confidence = 0;  // 0..1
};

class Recognizer {
  public:
    // The shared recogniser of the process (made when none lives) or a new
    // in-process one, with the first installed recogniser's models or those
    // the settings name (when not null). Null with `error` set when none is
    // installed or the models cannot be loaded.
    static std::shared_ptr<Recognizer> Create(bool shared, const RecognizerSettings* settings,
                                              std::wstring& error);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    bool IsShared() const { return shared_; }

    // Opens the audio input: the default capture device (`file` null) or a
    // sound file. A recogniser that has an input keeps it. False with
    // `error` set when the input cannot be opened.
    bool SetInput(const std::string* file, std::wstring& error);
    bool HasInput();

    enum class State { kInactive, kActive, kActiveAlways };
    // Listening on (kActive, kActiveAlways) or off. False without an input.
    bool SetRecoState(State state);
    State GetRecoState();

    // The input ended (a file read to its end, or an input that failed) and
    // its last utterance was handed out.
    bool InputFinished();
    // Why the input stopped early; empty when it did not.
    std::wstring InputError();

    // Speech frames of the utterance being decoded (for tests of long
    // silences); 0 when nothing is pending.
    int PendingFrames();

  private:
    friend class RecoContext;
    Recognizer(bool shared, std::unique_ptr<Decoder> decoder);
    void Attach(RecoContext* context);
    void Detach(RecoContext* context);
    void Run();
    void Deliver(const std::vector<Recognition>& recognitions, uint64_t generation);

    const bool shared_;
    std::unique_ptr<Decoder> decoder_;  // used by the thread only, once it runs

    std::mutex control_mutex_;  // orders state changes of the input
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<AudioInput> input_;
    State state_ = State::kInactive;
    uint64_t generation_ = 0;  // counts switches to kInactive
    bool stopping_ = false;
    bool input_finished_ = false;
    std::wstring input_error_;
    int pending_frames_ = 0;
    std::vector<RecoContext*> contexts_;
    std::thread thread_;
};

class RecoContext {
  public:
    explicit RecoContext(std::shared_ptr<Recognizer> recognizer);
    ~RecoContext();
    RecoContext(const RecoContext&) = delete;
    RecoContext& operator=(const RecoContext&) = delete;

    const std::shared_ptr<Recognizer>& recognizer() const { return recognizer_; }

    // The window and message posted for every queued recognition.
    void SetNotifyWindowMessage(platform::MessageWindow* window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);

    // The oldest queued recognition, if any.
    std::optional<Recognition> TakeEvent();
    size_t Queued();

    // At most this many recognitions wait; the oldest gives way.
    static constexpr size_t kMaxQueued = 256;

  private:
    friend class Recognizer;
    friend class RecoGrammar;
    void SetDictation(bool active);
    void Queue(const Recognition& recognition);  // under the recogniser's lock

    std::shared_ptr<Recognizer> recognizer_;
    std::mutex mutex_;
    std::deque<Recognition> queue_;
    platform::MessageWindow* window_ = nullptr;
    uint32_t message_ = 0;
    uintptr_t wparam_ = 0;
    intptr_t lparam_ = 0;
    int active_grammars_ = 0;
};

class RecoGrammar {
  public:
    explicit RecoGrammar(std::shared_ptr<RecoContext> context);
    ~RecoGrammar();
    RecoGrammar(const RecoGrammar&) = delete;
    RecoGrammar& operator=(const RecoGrammar&) = delete;

    // Free dictation is the only grammar there is: loading it cannot fail.
    bool LoadDictation();
    // Dictation active (recognitions reach the context) or not.
    bool SetDictationState(bool active);

  private:
    std::shared_ptr<RecoContext> context_;
    bool loaded_ = false;
    bool active_ = false;
};

}  // namespace parlance
