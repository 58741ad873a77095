// The recogniser's audio input: a GStreamer pipeline that delivers 16 kHz mono
// 16-bit samples to the recognition thread, from the default capture device
// (autoaudiosrc, paced by the device) or from a sound file of any format
// GStreamer decodes (decodebin: WAV in any sample format, A-law, MP3, Ogg,
// FLAC...), as fast as the reader takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/handles.h"

namespace parlance {

// Starts GStreamer once per process; false when it cannot start.
bool InitMediaFramework();

class AudioInput {
  public:
    // Opens the default capture device (`file` empty) or the sound file, up to
    // the paused state (a device until its first samples), so that a missing
    // device or a file that cannot be read fails here. Null with `error` set
    // on failure.
    static std::unique_ptr<AudioInput> Open(const std::string& file, std::wstring& error);
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    bool IsFile() const { return is_file_; }

    // Samples flow (true on success) or stop flowing.
    bool Play();
    bool Pause();

    enum class Read { kData, kTimeout, kEnd, kError };
    // Waits up to `timeout` for samples and appends them to `out`. kEnd when
    // the input has ended; kError with `error` set when it failed.
    Read Pull(std::vector<int16_t>& out, std::chrono::milliseconds timeout, std::wstring& error);

  private:
    AudioInput() = default;
    bool SetState(int state);
    bool TakeError(std::wstring& error);
    bool FirstAudio(std::wstring& error);

    media::Element pipeline_;
    media::Element sink_;
    bool is_file_ = false;
    std::vector<int16_t> first_;  // samples read while opening, not yet pulled
};

}  // namespace parlance
