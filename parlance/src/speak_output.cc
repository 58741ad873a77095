#include "speak_output.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstring>

#include "media/builder.h"
#include "media/runtime.h"

namespace parlance {

namespace {

constexpr int kBlockMs = 20;      // length of one pushed block
constexpr int kQueueMs = 200;     // what appsrc holds before a push blocks
constexpr guint kListBlocks = 5;  // blocks handed over at once
// Below this much handed over ahead of the clock, blocks go at once.
constexpr GstClockTime kLowWater = 100 * GST_MSECOND;
// The time the sink allows for the work between the source and itself.
constexpr guint64 kProcessingDeadline = 2 * GST_MSECOND;

// The element autoaudiosink chose, or an empty handle.
media::Element ChosenSink(GstElement* autosink) {
    media::Element found;
    if (!GST_IS_BIN(autosink)) {
        return found;
    }
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(autosink));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        found = media::Element::Ref(GST_ELEMENT(g_value_get_object(&item)));
        g_value_unset(&item);
    }
    gst_iterator_free(it);
    return found;
}

// True when `sink` takes `caps` as they are.
bool TakesAsTheyAre(GstElement* sink, GstCaps* caps) {
    media::Pad pad = media::Pad::Adopt(gst_element_get_static_pad(sink, "sink"));
    return pad && gst_pad_query_accept_caps(pad.get(), caps);
}

bool IsFakeSink(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    return std::strcmp(name, "fakesink") == 0 || std::strcmp(name, "fakeaudiosink") == 0;
}

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::Open(int sampleRate) {
    if (sampleRate <= 0 || !media::Start()) {
        return nullptr;
    }
    std::unique_ptr<AudioOutput> output(new AudioOutput(sampleRate));
    if (!output->Build()) {
        return nullptr;
    }
    return output;
}

bool AudioOutput::Build() {
    pipeline_ = media::Element::Adopt(gst_pipeline_new("speech-output"));
    if (!pipeline_) {
        return false;
    }
    media::Builder build(pipeline_.get());
    source_ = build.Make("appsrc", "speech-source");
    volume_ = build.Make("volume", "speech-volume");
    GstElement* convert = build.Make("audioconvert");
    GstElement* resample = build.Make("audioresample");
    GstElement* sink = build.Make("autoaudiosink", "speech-sink");
    if (!build.Link({source_, volume_, convert, resample, sink})) {
        return false;
    }
    media::Caps caps = media::Caps::Adopt(gst_caps_new_simple(
        "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
        "rate", G_TYPE_INT, sample_rate_, "channels", G_TYPE_INT, 1, nullptr));
    guint64 queue_bytes = static_cast<guint64>(sample_rate_) * 2 * kQueueMs / 1000;
    g_object_set(source_, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "block",
                 TRUE, "max-bytes", queue_bytes, "min-latency", static_cast<gint64>(0), nullptr);

    media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline_.get()));
    bus_reader_ = std::make_unique<media::BusReader>(
        bus.get(), GST_MESSAGE_ERROR,
        media::BusReader::Callbacks{
            .on_error = [this](const media::BusError&, GstMessage*) { failed_.store(true); }});

    if (gst_element_set_state(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    media::Element chosen = ChosenSink(sink);
    if (!chosen || IsFakeSink(chosen.get())) {
        return false;
    }
    // A sink that takes the engine's samples as they are (a sound server
    // does) needs neither the format change nor the resampler, which would
    // only hand on each block.
    if (TakesAsTheyAre(chosen.get(), caps.get())) {
        gst_element_unlink_many(volume_, convert, resample, sink, nullptr);
        for (GstElement* unused : {convert, resample}) {
            gst_element_set_state(unused, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_.get()), unused);
        }
        if (!gst_element_link(volume_, sink)) {
            return false;
        }
    }
    // A sink renders each block its processing deadline (20 ms by default)
    // after the block's time, which is that much added to the start of every
    // text. Turning 20 ms blocks into sound takes far less here (a gain and a
    // format change); the device's own buffer stays as it is.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(chosen.get()), "processing-deadline")) {
        g_object_set(chosen.get(), "processing-deadline", kProcessingDeadline, nullptr);
    }
    return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

AudioOutput::~AudioOutput() {
    if (pipeline_) {
        generation_.fetch_add(1);
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
    // The reader ends (releasing what is left on the bus) before the pipeline goes.
    bus_reader_.reset();
}

GstClockTime AudioOutput::RunningTimeNow() {
    GstClockTime now = paused_.load() ? gst_element_get_start_time(pipeline_.get())
                                      : gst_element_get_current_running_time(pipeline_.get());
    return GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
}

AudioOutput::PushResult AudioOutput::Push(std::span<const int16_t> samples, uint64_t generation) {
    std::lock_guard lock(push_mutex_);
    const size_t block = static_cast<size_t>(sample_rate_) * kBlockMs / 1000;
    while (!samples.empty()) {
        if (generation != generation_.load()) {
            return PushResult::kPurged;
        }
        if (failed_.load()) {
            return PushResult::kFailed;
        }
        size_t count = std::min(block, samples.size());
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * sizeof(int16_t), nullptr);
        gst_buffer_fill(buffer, 0, samples.data(), count * sizeof(int16_t));
        GstClockTime now = RunningTimeNow();
        GstClockTime start = std::max(next_time_.load(), now);
        GstClockTime duration = gst_util_uint64_scale_int(count, GST_SECOND, sample_rate_);
        GST_BUFFER_PTS(buffer) = start;
        GST_BUFFER_DURATION(buffer) = duration;
        next_time_.store(start + duration);
        if (!held_) {
            held_ = media::BufferList::Adopt(gst_buffer_list_new_sized(kListBlocks));
        }
        gst_buffer_list_add(held_.get(), buffer);
        samples = samples.subspan(count);
        if (gst_buffer_list_length(held_.get()) >= kListBlocks || handed_end_ < now + kLowWater) {
            PushResult result = HandOver(generation);
            if (result != PushResult::kOk) {
                return result;
            }
        }
    }
    return PushResult::kOk;
}

AudioOutput::PushResult AudioOutput::Flush(uint64_t generation) {
    std::lock_guard lock(push_mutex_);
    if (generation != generation_.load()) {
        held_.reset();
        return PushResult::kPurged;
    }
    return HandOver(generation);
}

AudioOutput::PushResult AudioOutput::HandOver(uint64_t generation) {
    if (!held_) {
        return PushResult::kOk;
    }
    handed_end_ = next_time_.load();
    GstFlowReturn ret = gst_app_src_push_buffer_list(GST_APP_SRC(source_), held_.release());
    if (ret != GST_FLOW_OK) {
        return generation != generation_.load() || ret == GST_FLOW_FLUSHING ? PushResult::kPurged
                                                                            : PushResult::kFailed;
    }
    return PushResult::kOk;
}

void AudioOutput::Pause() {
    std::lock_guard lock(state_mutex_);
    if (!paused_.load()) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        paused_.store(true);
    }
}

void AudioOutput::Resume() {
    std::lock_guard lock(state_mutex_);
    if (paused_.load()) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        paused_.store(false);
    }
}

void AudioOutput::Purge() {
    std::lock_guard lock(state_mutex_);
    generation_.fetch_add(1);
    // READY drops what the source, the elements and the sink hold, and makes a
    // blocked push return; only then can the push lock be had.
    gst_element_set_state(pipeline_.get(), GST_STATE_READY);
    std::lock_guard push_lock(push_mutex_);
    held_.reset();
    handed_end_ = 0;
    next_time_.store(0);
    failed_.store(false);
    gst_element_set_state(pipeline_.get(), paused_.load() ? GST_STATE_PAUSED : GST_STATE_PLAYING);
}

void AudioOutput::SetGain(double gain) {
    g_object_set(volume_, "volume", gain, nullptr);
}

bool AudioOutput::Drained() {
    GstClockTime latency = 0;
    media::Query query = media::Query::Adopt(gst_query_new_latency());
    if (gst_element_query(pipeline_.get(), query.get())) {
        gboolean live = FALSE;
        GstClockTime min = 0;
        gst_query_parse_latency(query.get(), &live, &min, nullptr);
        if (GST_CLOCK_TIME_IS_VALID(min)) {
            latency = min;
        }
    }
    return RunningTimeNow() >= next_time_.load() + latency;
}

}  // namespace parlance
