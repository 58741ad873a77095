#include "speak_engine.h"

#include <algorithm>

namespace parlance {

std::unique_ptr<SpeechEngine> SpeechEngine::Create() {
    Espeak* espeak = Espeak::Get();
    if (espeak == nullptr) {
        return nullptr;
    }
    auto output = AudioOutput::Open(espeak->SampleRate());
    if (!output) {
        return nullptr;
    }
    std::unique_ptr<SpeechEngine> engine(new SpeechEngine(espeak, std::move(output)));
    engine->thread_ = std::thread([e = engine.get()] { e->Run(); });
    return engine;
}

SpeechEngine::~SpeechEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    // Unblocks a push waiting on a full (paused) output, and drops its speech.
    output_->Purge();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SpeechEngine::Speak(std::string utf8, const EngineVoice& voice) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(utf8), &voice});
    changed_.notify_all();
}

void SpeechEngine::Pause() {
    output_->Pause();
}

void SpeechEngine::Resume() {
    output_->Resume();
}

void SpeechEngine::Purge() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    output_->Purge();
}

void SpeechEngine::SetVolume(int volume) {
    output_->SetGain(GainForVolume(volume));
}

void SpeechEngine::SetRate(int rate) {
    std::lock_guard lock(mutex_);
    rate_ = std::clamp(rate, -10, 10);
}

bool SpeechEngine::WaitUntilDone(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return queue_.empty() && !busy_; })) {
            return false;
        }
    }
    while (!output_->Drained()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void SpeechEngine::Run() {
    for (;;) {
        Utterance next;
        int rate = 0;
        uint64_t generation = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            rate = rate_;
            // Read under the lock that Purge holds while it clears the queue,
            // so a purge either drops this text from the queue or ends it here.
            generation = output_->Generation();
        }
        bool failed = false;
        espeak_->Synthesize(next.text, *next.voice, WordsPerMinuteForRate(rate),
                            [&](std::span<const int16_t> samples) {
                                auto result = output_->Push(samples, generation);
                                failed = result == AudioOutput::PushResult::kFailed;
                                return result == AudioOutput::PushResult::kOk;
                            });
        if (failed) {
            // The pipeline refused the samples (an output error): start it
            // afresh so that the next text plays.
            output_->Purge();
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace parlance
