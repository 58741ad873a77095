#include "recognition_audio.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

#include "platform/text.h"

namespace parlance {
namespace {

constexpr char kSinkCaps[] = "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved";
// How long opening may take before the input counts as failed.
constexpr GstClockTime kOpenTimeout = 10 * GST_SECOND;

std::wstring Describe(const GError* error, const char* fallback) {
    return platform::FromUtf8(error != nullptr && error->message != nullptr ? error->message
                                                                            : fallback);
}

}  // namespace

bool InitMediaFramework() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error) != FALSE;
        if (error != nullptr) {
            g_error_free(error);
        }
    });
    return ok;
}

std::unique_ptr<AudioInput> AudioInput::Open(const std::string& file, std::wstring& error) {
    if (!InitMediaFramework()) {
        error = L"GStreamer cannot be initialised";
        return nullptr;
    }
    std::unique_ptr<AudioInput> input(new AudioInput());
    input->is_file_ = !file.empty();
    // The description is fixed text; the file name is set as a property, never
    // parsed as part of the pipeline.
    std::string description =
        input->is_file_ ? "filesrc name=source ! wavparse ! audioconvert ! audioresample ! "
                        : "autoaudiosrc name=source ! queue ! audioconvert ! audioresample ! ";
    description += std::string(kSinkCaps) + " ! appsink name=sink";
    GError* parse_error = nullptr;
    input->pipeline_ = gst_parse_launch(description.c_str(), &parse_error);
    if (input->pipeline_ == nullptr || parse_error != nullptr) {
        error = L"The audio pipeline cannot be built: " +
                Describe(parse_error, "missing GStreamer elements");
        if (parse_error != nullptr) {
            g_error_free(parse_error);
        }
        if (input->pipeline_ != nullptr) {
            gst_object_unref(input->pipeline_);
            input->pipeline_ = nullptr;
        }
        return nullptr;
    }
    input->sink_ = gst_bin_get_by_name(GST_BIN(input->pipeline_), "sink");
    if (input->is_file_) {
        GstElement* source = gst_bin_get_by_name(GST_BIN(input->pipeline_), "source");
        g_object_set(source, "location", file.c_str(), nullptr);
        gst_object_unref(source);
        // The reader sets the pace: the pipeline waits while the sink is full.
        g_object_set(input->sink_, "sync", FALSE, "max-buffers", 32u, "drop", FALSE, nullptr);
    } else {
        // The device sets the pace; a reader that falls far behind loses the
        // oldest audio rather than holding the device.
        g_object_set(input->sink_, "sync", FALSE, "max-buffers", 1000u, "drop", TRUE, nullptr);
    }

    std::wstring failure;
    GstStateChangeReturn ret = gst_element_set_state(input->pipeline_, GST_STATE_PAUSED);
    if (ret == GST_STATE_CHANGE_ASYNC) {
        ret = gst_element_get_state(input->pipeline_, nullptr, nullptr, kOpenTimeout);
    }
    bool failed = ret == GST_STATE_CHANGE_FAILURE || ret == GST_STATE_CHANGE_ASYNC;
    if (input->TakeError(failure) || failed) {
        std::wstring what = input->is_file_
                                ? L"The audio file cannot be read: " + platform::FromUtf8(file)
                                : std::wstring(L"No audio input device can be opened");
        error = failure.empty() ? what : what + L" (" + failure + L")";
        return nullptr;
    }
    if (!input->is_file_ && !input->FirstAudio(failure)) {
        error = L"No audio input device delivers sound";
        if (!failure.empty()) {
            error += L" (" + failure + L")";
        }
        return nullptr;
    }
    return input;
}

bool AudioInput::FirstAudio(std::wstring& error) {
    // A capture device opens for real only once samples flow; some fail only
    // then (on the streaming thread). The first samples are kept for the
    // reader.
    if (!Play()) {
        TakeError(error);
        return false;
    }
    bool delivered = false;
    for (GstClockTime waited = 0; waited < kOpenTimeout; waited += 100 * GST_MSECOND) {
        Read read = Pull(first_, std::chrono::milliseconds(100), error);
        if (read == Read::kData) {
            delivered = true;
            break;
        }
        if (read != Read::kTimeout) {
            break;
        }
    }
    return Pause() && delivered;
}

AudioInput::~AudioInput() {
    if (pipeline_ != nullptr) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    if (sink_ != nullptr) {
        gst_object_unref(sink_);
    }
}

bool AudioInput::SetState(int state) {
    return gst_element_set_state(pipeline_, static_cast<GstState>(state)) !=
           GST_STATE_CHANGE_FAILURE;
}

bool AudioInput::Play() {
    return SetState(GST_STATE_PLAYING);
}

bool AudioInput::Pause() {
    return SetState(GST_STATE_PAUSED);
}

bool AudioInput::TakeError(std::wstring& error) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (message == nullptr) {
        return false;
    }
    GError* gerror = nullptr;
    gst_message_parse_error(message, &gerror, nullptr);
    error = Describe(gerror, "audio input error");
    if (gerror != nullptr) {
        g_error_free(gerror);
    }
    gst_message_unref(message);
    return true;
}

AudioInput::Read AudioInput::Pull(std::vector<int16_t>& out, std::chrono::milliseconds timeout,
                                  std::wstring& error) {
    if (!first_.empty()) {
        out.insert(out.end(), first_.begin(), first_.end());
        first_.clear();
        first_.shrink_to_fit();
        return Read::kData;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(
        GST_APP_SINK(sink_), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
    if (sample == nullptr) {
        if (TakeError(error)) {
            return Read::kError;
        }
        return gst_app_sink_is_eos(GST_APP_SINK(sink_)) ? Read::kEnd : Read::kTimeout;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr) {
        size_t count = gst_buffer_get_size(buffer) / sizeof(int16_t);
        size_t old = out.size();
        out.resize(old + count);
        gst_buffer_extract(buffer, 0, out.data() + old, count * sizeof(int16_t));
    }
    gst_sample_unref(sample);
    return Read::kData;
}

}  // namespace parlance
