/*
 * Runs speech recognition on a thread of its own and passes each decoded text to the listening
 * contexts. SetInput opens the audio and starts the thread, SetRecoState wakes it, and Run then
 * pulls samples, feeds the decoder and calls Deliver, which queues the texts in the contexts.
 * mutex_ guards the recogniser's state and context list; a context's own lock is taken after it,
 * so code holding a context's lock must not take the recogniser's.
 */
#include "recognition_engine.h"

#include <algorithm>

#include "platform/message_window.h"
#include "platform/text.h"
#include "recognition_audio.h"
#include "recognition_decoder.h"
#include "recognition_models.h"

namespace parlance {
namespace {

// How long the recognition thread waits for audio before it looks at its
// state again.
constexpr std::chrono::milliseconds kPullTimeout{100};

std::mutex g_shared_mutex;
// Weak, so the shared recogniser goes when its last user does. The pointer object itself is never
// deleted and stays usable while statics are destroyed.
std::weak_ptr<Recognizer>& SharedRecognizer() {
    static auto* shared = new std::weak_ptr<Recognizer>();
    return *shared;
}

}  // namespace

std::shared_ptr<Recognizer> Recognizer::Create(bool shared, const RecognizerSettings* settings,
                                               std::wstring& error) {
    // A shared request holds the lock until return, so two callers at once cannot both load a
    // decoder.
    std::unique_lock lock(g_shared_mutex, std::defer_lock);
    if (shared) {
        lock.lock();
        if (auto existing = SharedRecognizer().lock()) {
            return existing;
        }
    }
    auto decoder = settings != nullptr ? Decoder::Load(*settings, error) : Decoder::Load(error);
    if (!decoder) {
        return nullptr;
    }
    std::shared_ptr<Recognizer> made(new Recognizer(shared, std::move(decoder)));
    if (shared) {
        SharedRecognizer() = made;
    }
    return made;
}

Recognizer::Recognizer(bool shared, std::unique_ptr<Decoder> decoder)
    : shared_(shared), decoder_(std::move(decoder)) {}

// Joins the thread before the input and the decoder go, since Run uses both outside the lock. A
// pull under way delays the join until it returns.
Recognizer::~Recognizer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    input_.reset();
    decoder_.reset();
}

bool Recognizer::SetInput(const std::string* file, std::wstring& error) {
    std::lock_guard lock(mutex_);
    // Keeping the first input also means that thread_ is assigned once; assigning to a joinable
    // thread would end the program.
    if (input_) {
        return true;
    }
    input_ = AudioInput::Open(file != nullptr ? *file : std::string(), error);
    if (!input_) {
        return false;
    }
    thread_ = std::thread(&Recognizer::Run, this);
    return true;
}

bool Recognizer::HasInput() {
    std::lock_guard lock(mutex_);
    return input_ != nullptr;
}

bool Recognizer::SetRecoState(State state) {
    // The pipeline changes state without mutex_: a paused sink may wait for
    // the reader to make room, and the reader takes mutex_ to hand out texts.
    std::lock_guard control(control_mutex_);
    AudioInput* input = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The raw pointer stays good after the lock is released: input_ is set once and reset only
        // in the destructor.
        input = input_.get();
    }
    if (input == nullptr) {
        return false;
    }
    bool ok = state == State::kInactive ? input->Pause() : input->Play();
    if (!ok) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Only a step from listening to not listening counts. If generation_ goes from 3 to 4 during a
    // pull, Run still holds 3 in seen, so Deliver drops what that pull gave.
    if (state == State::kInactive && state_ != State::kInactive) {
        ++generation_;
    }
    state_ = state;
    changed_.notify_all();
    return true;
}

Recognizer::State Recognizer::GetRecoState() {
    std::lock_guard lock(mutex_);
    return state_;
}

bool Recognizer::InputFinished() {
    std::lock_guard lock(mutex_);
    return input_finished_;
}

std::wstring Recognizer::InputError() {
    std::lock_guard lock(mutex_);
    return input_error_;
}

int Recognizer::PendingFrames() {
    std::lock_guard lock(mutex_);
    return pending_frames_;
}

void Recognizer::Attach(RecoContext* context) {
    std::lock_guard lock(mutex_);
    contexts_.push_back(context);
}

void Recognizer::Detach(RecoContext* context) {
    std::lock_guard lock(mutex_);
    contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
}

void Recognizer::Run() {
    uint64_t seen = 0;
    std::vector<int16_t> samples;
    std::vector<Recognition> texts;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Sleeps while listening is off, and for good once the input has finished, until the
            // destructor sets stopping_.
            changed_.wait(lock, [&] {
                return stopping_ || (state_ != State::kInactive && !input_finished_);
            });
            if (stopping_) {
                return;
            }
            if (seen != generation_) {
                // Listening was switched off: what was heard before is dropped.
                decoder_->Abandon();
                seen = generation_;
            }
        }
        samples.clear();
        texts.clear();
        std::wstring error;
        AudioInput::Read read = input_->Pull(samples, kPullTimeout, error);
        switch (read) {
            case AudioInput::Read::kData:
                decoder_->Process(samples, texts);
                break;
            case AudioInput::Read::kEnd:
            case AudioInput::Read::kError:
                decoder_->Finish(texts);
                break;
            case AudioInput::Read::kTimeout:
                break;
        }
        int frames = decoder_->PendingFrames();
        // The last texts go out and input_finished_ is set under one lock, so a caller that sees
        // the end can already collect them.
        std::lock_guard lock(mutex_);
        pending_frames_ = frames;
        Deliver(texts, seen);
        if (read == AudioInput::Read::kEnd || read == AudioInput::Read::kError) {
            input_finished_ = true;
            input_error_ = error;
        }
    }
}

void Recognizer::Deliver(const std::vector<Recognition>& recognitions, uint64_t generation) {
    // The caller holds mutex_. Both tests are needed: switching off and on again during a pull
    // leaves state_ active but changes generation_.
    if (state_ == State::kInactive || generation != generation_) {
        return;
    }
    for (const auto& recognition : recognitions) {
        for (RecoContext* context : contexts_) {
            context->Queue(recognition);
        }
    }
}

RecoContext::RecoContext(std::shared_ptr<Recognizer> recognizer)
    : recognizer_(std::move(recognizer)) {
    // Comes after all members are initialised, because the recognition thread may call Queue from
    // here on.
    recognizer_->Attach(this);
}

RecoContext::~RecoContext() {
    recognizer_->Detach(this);
}

void RecoContext::SetNotifyWindowMessage(platform::MessageWindow* window, uint32_t message,
                                         uintptr_t wparam, intptr_t lparam) {
    std::lock_guard lock(mutex_);
    window_ = window;
    message_ = message;
    wparam_ = wparam;
    lparam_ = lparam;
}

std::optional<Recognition> RecoContext::TakeEvent() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    Recognition recognition = std::move(queue_.front());
    queue_.pop_front();
    return recognition;
}

size_t RecoContext::Queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void RecoContext::SetDictation(bool active) {
    std::lock_guard lock(mutex_);
    // Counts grammars, so with two active ones the context keeps receiving until both are off.
    // RecoGrammar reports real changes only, which keeps the count from falling below zero.
    active_grammars_ += active ? 1 : -1;
}

void RecoContext::Queue(const Recognition& recognition) {
    std::lock_guard lock(mutex_);
    if (active_grammars_ <= 0) {
        return;
    }
    queue_.push_back(recognition);
    // The 257th waiting text pushes out the first. Its message was already posted, so TakeEvent
    // may find nothing for a late message.
    if (queue_.size() > kMaxQueued) {
        queue_.pop_front();
    }
    if (window_ != nullptr) {
        window_->Post(message_, wparam_, lparam_);
    }
}

RecoGrammar::RecoGrammar(std::shared_ptr<RecoContext> context) : context_(std::move(context)) {}

RecoGrammar::~RecoGrammar() {
    SetDictationState(false);
}

bool RecoGrammar::LoadDictation() {
    loaded_ = true;
    return true;
}

bool RecoGrammar::SetDictationState(bool active) {
    if (!loaded_) {
        return false;
    }
    if (active != active_) {
        active_ = active;
        context_->SetDictation(active);
    }
    return true;
}

}  // namespace parlance
