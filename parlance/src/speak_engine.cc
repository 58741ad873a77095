#include "speak_engine.h"

#include <algorithm>

namespace parlance {

std::unique_ptr<SpeechEngine> SpeechEngine::Create() {
    Espeak* espeak = Espeak::Get();
    if (espeak == nullptr) {
        return nullptr;
    }
    std::unique_ptr<SpeechEngine> engine(new SpeechEngine(espeak));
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
    if (AudioOutput* output = Output()) {
        output->Purge();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

AudioOutput* SpeechEngine::Output() {
    std::lock_guard lock(output_mutex_);
    return output_.get();
}

bool SpeechEngine::PrepareOutput() {
    // Built once, without a lock of ours held: making elements takes GLib's
    // type locks, and our locks are taken on the host's thread too.
    std::call_once(output_once_, [this] {
        std::unique_ptr<AudioOutput> output = AudioOutput::Open(espeak_->SampleRate());
        std::lock_guard lock(output_mutex_);
        output_ = std::move(output);
        if (output_) {
            output_->SetGain(gain_);
            if (paused_) {
                output_->Pause();
            }
        }
    });
    std::lock_guard lock(output_mutex_);
    return output_ != nullptr;
}

void SpeechEngine::Speak(std::string utf8, const EngineVoice& voice) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(utf8), &voice});
    changed_.notify_all();
}

void SpeechEngine::Pause() {
    std::lock_guard lock(output_mutex_);
    paused_ = true;
    if (output_) {
        output_->Pause();
    }
}

void SpeechEngine::Resume() {
    std::lock_guard lock(output_mutex_);
    paused_ = false;
    if (output_) {
        output_->Resume();
    }
}

void SpeechEngine::Purge() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    ++purges_;
    if (AudioOutput* output = Output()) {
        output->Purge();
    }
}

void SpeechEngine::SetVolume(int volume) {
    std::lock_guard lock(output_mutex_);
    gain_ = GainForVolume(volume);
    if (output_) {
        output_->SetGain(gain_);
    }
}

void SpeechEngine::SetRate(int rate) {
    std::lock_guard lock(mutex_);
    rate_ = std::clamp(rate, -10, 10);
}

void SpeechEngine::SetStyle(int wordsPerMinute, int pitch, bool ssml) {
    std::lock_guard lock(mutex_);
    style_ = {wordsPerMinute, pitch, ssml};
}

bool SpeechEngine::WaitUntilDone(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return queue_.empty() && !busy_; })) {
            return false;
        }
    }
    AudioOutput* output = Output();
    while (output != nullptr && !output->Drained()) {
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
        Prosody prosody;
        uint64_t purges = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            prosody = style_;
            if (prosody.wordsPerMinute <= 0) {
                prosody.wordsPerMinute = WordsPerMinuteForRate(rate_);
            }
            purges = purges_;
        }
        // The first text opens the output here rather than in Speak, which
        // returns at once; without an output the text is dropped.
        AudioOutput* output = PrepareOutput() ? Output() : nullptr;
        uint64_t generation = 0;
        bool purged = false;
        {
            // Read under the lock that Purge holds while it clears the queue,
            // so a purge either drops this text from the queue or ends it here.
            std::lock_guard lock(mutex_);
            purged = purges != purges_;
            generation = output != nullptr ? output->Generation() : 0;
        }
        if (output != nullptr && !purged) {
            bool failed = false;
            espeak_->Synthesize(next.text, *next.voice, prosody,
                                [&](std::span<const int16_t> samples) {
                                    auto result = output->Push(samples, generation);
                                    failed = result == AudioOutput::PushResult::kFailed;
                                    return result == AudioOutput::PushResult::kOk;
                                });
            failed = failed || output->Flush(generation) == AudioOutput::PushResult::kFailed;
            if (failed) {
                // The pipeline refused the samples (an output error): start it
                // afresh so that the next text plays.
                output->Purge();
            }
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace parlance
