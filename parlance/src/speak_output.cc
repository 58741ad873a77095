#include "speak_output.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstring>

namespace parlance {

namespace {

constexpr int kBlockMs = 20;   // length of one pushed block
constexpr int kQueueMs = 200;  // what appsrc holds before a push blocks

// Bus messages are not kept: nobody reads them, and a bus without a reader
// would hold every message for the life of the pipeline.
GstBusSyncReply DropMessage(GstBus*, GstMessage*, gpointer) {
    return GST_BUS_DROP;
}

// The element autoaudiosink chose, or null.
GstElement* ChosenSink(GstElement* autosink) {
    if (!GST_IS_BIN(autosink)) {
        return nullptr;
    }
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(autosink));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        found = GST_ELEMENT(g_value_dup_object(&item));
        g_value_unset(&item);
    }
    gst_iterator_free(it);
    return found;
}

bool IsFakeSink(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    return std::strcmp(name, "fakesink") == 0 || std::strcmp(name, "fakeaudiosink") == 0;
}

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::Open(int sampleRate) {
    if (sampleRate <= 0 || !gst_init_check(nullptr, nullptr, nullptr)) {
        return nullptr;
    }
    std::unique_ptr<AudioOutput> output(new AudioOutput(sampleRate));
    if (!output->Build()) {
        return nullptr;
    }
    return output;
}

bool AudioOutput::Build() {
    pipeline_ = gst_pipeline_new("speech-output");
    source_ = gst_element_factory_make("appsrc", "speech-source");
    volume_ = gst_element_factory_make("volume", "speech-volume");
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* sink = gst_element_factory_make("autoaudiosink", "speech-sink");
    if (pipeline_ == nullptr || source_ == nullptr || volume_ == nullptr || convert == nullptr ||
        resample == nullptr || sink == nullptr) {
        for (GstElement* e : {source_, volume_, convert, resample, sink}) {
            if (e != nullptr) {
                gst_object_unref(e);
            }
        }
        source_ = volume_ = nullptr;
        return false;
    }
    gst_bin_add_many(GST_BIN(pipeline_), source_, volume_, convert, resample, sink, nullptr);
    if (!gst_element_link_many(source_, volume_, convert, resample, sink, nullptr)) {
        return false;
    }
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                        sample_rate_, "channels", G_TYPE_INT, 1, nullptr);
    guint64 queue_bytes = static_cast<guint64>(sample_rate_) * 2 * kQueueMs / 1000;
    g_object_set(source_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", TRUE,
                 "max-bytes", queue_bytes, "min-latency", static_cast<gint64>(0), nullptr);
    gst_caps_unref(caps);

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, DropMessage, nullptr, nullptr);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    GstElement* chosen = ChosenSink(sink);
    bool real = chosen != nullptr && !IsFakeSink(chosen);
    if (chosen != nullptr) {
        gst_object_unref(chosen);
    }
    if (!real) {
        return false;
    }
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

AudioOutput::~AudioOutput() {
    if (pipeline_ != nullptr) {
        generation_.fetch_add(1);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
}

GstClockTime AudioOutput::RunningTimeNow() {
    GstClockTime now = paused_.load() ? gst_element_get_start_time(pipeline_)
                                      : gst_element_get_current_running_time(pipeline_);
    return GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
}

AudioOutput::PushResult AudioOutput::Push(std::span<const int16_t> samples, uint64_t generation) {
    std::lock_guard lock(push_mutex_);
    const size_t block = static_cast<size_t>(sample_rate_) * kBlockMs / 1000;
    while (!samples.empty()) {
        if (generation != generation_.load()) {
            return PushResult::kPurged;
        }
        size_t count = std::min(block, samples.size());
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * sizeof(int16_t), nullptr);
        gst_buffer_fill(buffer, 0, samples.data(), count * sizeof(int16_t));
        GstClockTime start = std::max(next_time_.load(), RunningTimeNow());
        GstClockTime duration = gst_util_uint64_scale_int(count, GST_SECOND, sample_rate_);
        GST_BUFFER_PTS(buffer) = start;
        GST_BUFFER_DURATION(buffer) = duration;
        next_time_.store(start + duration);
        GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
        if (ret != GST_FLOW_OK) {
            return generation != generation_.load() || ret == GST_FLOW_FLUSHING
                       ? PushResult::kPurged
                       : PushResult::kFailed;
        }
        samples = samples.subspan(count);
    }
    return PushResult::kOk;
}

void AudioOutput::Pause() {
    std::lock_guard lock(state_mutex_);
    if (!paused_.load()) {
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        paused_.store(true);
    }
}

void AudioOutput::Resume() {
    std::lock_guard lock(state_mutex_);
    if (paused_.load()) {
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        paused_.store(false);
    }
}

void AudioOutput::Purge() {
    std::lock_guard lock(state_mutex_);
    generation_.fetch_add(1);
    // READY drops what the source, the elements and the sink hold, and makes a
    // blocked push return; only then can the push lock be had.
    gst_element_set_state(pipeline_, GST_STATE_READY);
    std::lock_guard push_lock(push_mutex_);
    next_time_.store(0);
    gst_element_set_state(pipeline_, paused_.load() ? GST_STATE_PAUSED : GST_STATE_PLAYING);
}

void AudioOutput::SetGain(double gain) {
    g_object_set(volume_, "volume", gain, nullptr);
}

bool AudioOutput::Drained() {
    GstClockTime latency = 0;
    GstQuery* query = gst_query_new_latency();
    if (gst_element_query(pipeline_, query)) {
        gboolean live = FALSE;
        GstClockTime min = 0;
        gst_query_parse_latency(query, &live, &min, nullptr);
        if (GST_CLOCK_TIME_IS_VALID(min)) {
            latency = min;
        }
    }
    gst_query_unref(query);
    return RunningTimeNow() >= next_time_.load() + latency;
}

}  // namespace parlance
