// The audio output of speech: a GStreamer pipeline
//
//     appsrc -> volume -> audioconvert -> audioresample -> autoaudiosink
//
// (without the format change and the resampler when the sink autoaudiosink
// chose takes the samples as they are),
// fed with 16-bit mono samples in blocks of 20 ms. The source is live and
// stamps each block itself, continuing where the last block ended or, after
// a gap, at the pipeline's current running time, so speech starts as soon as
// it is pushed and consecutive texts follow without a gap.
//
// Blocks are handed to the pipeline's thread in lists of up to five (100 ms):
// one wake-up of each thread per list rather than per block, which is most
// of what playing costs beside synthesis. The sink still renders (and
// pauses on) each 20 ms block. A block goes at once, alone or with those
// before it, whenever less than 100 ms is handed over ahead of the clock, so
// the first block of a text is heard as soon as it is made.
//
// Pause pauses the pipeline (the sink holds the block it has, so output stops
// within one block) and Resume plays on from there. Purge takes the pipeline
// to READY, which drops every block queued anywhere in it at once, and back.
//
// The pipeline's bus is read by the media home's bus reader, which releases
// every message; an error posted by the output (a device gone) fails the next
// push, and a purge starts the output afresh.
//
// Push is called from the speech thread; the other calls from any thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "media/bus.h"
#include "media/handles.h"

namespace parlance {

class AudioOutput {
  public:
    // The output at `sampleRate`, playing; null when GStreamer or an audio
    // output is missing (autoaudiosink finding nothing but a fake sink).
    static std::unique_ptr<AudioOutput> Open(int sampleRate);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    enum class PushResult { kOk, kPurged, kFailed };

    // The purge count: a block pushed with an older count is dropped.
    uint64_t Generation() const { return generation_.load(); }
    // Queues samples for playing; blocks while the output's queue (200 ms)
    // is full, as it is while paused. kPurged when a Purge came after
    // `generation` was read, kFailed when the pipeline refused the samples.
    PushResult Push(std::span<const int16_t> samples, uint64_t generation);
    // Hands over the blocks Push holds back; called at the end of a text.
    PushResult Flush(uint64_t generation);

    void Pause();
    void Resume();
    // Drops everything pushed so far; a paused output stays paused.
    void Purge();
    // Linear gain of the volume element (1.0 is unchanged).
    void SetGain(double gain);
    // True when every pushed sample has been played.
    bool Drained();

  private:
    explicit AudioOutput(int sampleRate) : sample_rate_(sampleRate) {}
    bool Build();
    GstClockTime RunningTimeNow();
    // Pushes the held blocks to the source (push_mutex_ held).
    PushResult HandOver(uint64_t generation);

    int sample_rate_;
    media::Element pipeline_;
    GstElement* source_ = nullptr;  // owned by the pipeline
    GstElement* volume_ = nullptr;  // owned by the pipeline
    std::unique_ptr<media::BusReader> bus_reader_;
    std::atomic<bool> failed_{false};  // the output posted an error since the last purge

    std::mutex state_mutex_;  // serialises Pause, Resume and Purge
    std::mutex push_mutex_;   // held by a push; Purge takes it to restart the stream
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> paused_{false};
    std::atomic<GstClockTime> next_time_{0};  // running time where the next block goes
    media::BufferList held_;                  // blocks not yet handed over (push_mutex_)
    GstClockTime handed_end_ = 0;             // where the handed-over blocks end (push_mutex_)
};

}  // namespace parlance
