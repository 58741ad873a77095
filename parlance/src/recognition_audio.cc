#include "recognition_audio.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "media/builder.h"
#include "media/bus.h"
#include "media/runtime.h"
#include "platform/text.h"

namespace parlance {
namespace {

constexpr char kSinkCaps[] = "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved";
// How long opening may take before the input counts as failed.
constexpr GstClockTime kOpenTimeout = 10 * GST_SECOND;

}  // namespace

bool InitMediaFramework() {
    return media::Start();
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
        input->is_file_ ? "filesrc name=source ! decodebin ! audioconvert ! audioresample ! "
                        : "autoaudiosrc name=source ! queue ! audioconvert ! audioresample ! ";
    description += std::string(kSinkCaps) + " ! appsink name=sink";
    std::string parse_error;
    input->pipeline_ = media::Parse(description.c_str(), &parse_error);
    if (!input->pipeline_) {
        error =
            L"The audio pipeline cannot be built: " +
            platform::FromUtf8(parse_error.empty() ? "missing GStreamer elements" : parse_error);
        return nullptr;
    }
    input->sink_ = media::ChildByName(input->pipeline_.get(), "sink");
    if (input->is_file_) {
        media::Element source = media::ChildByName(input->pipeline_.get(), "source");
        g_object_set(source.get(), "location", file.c_str(), nullptr);
        // The reader sets the pace: the pipeline waits while the sink is full.
        g_object_set(input->sink_.get(), "sync", FALSE, "max-buffers", 32u, "drop", FALSE, nullptr);
    } else {
        // The device sets the pace; a reader that falls far behind loses the
        // oldest audio rather than holding the device.
        g_object_set(input->sink_.get(), "sync", FALSE, "max-buffers", 1000u, "drop", TRUE,
                     nullptr);
    }

    std::wstring failure;
    bool paused = media::SetStateAndWait(input->pipeline_.get(), GST_STATE_PAUSED, kOpenTimeout);
    if (input->TakeError(failure) || !paused) {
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
    if (pipeline_) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline_.get()));
        media::Drain(bus.get());
    }
}

bool AudioInput::SetState(int state) {
    return gst_element_set_state(pipeline_.get(), static_cast<GstState>(state)) !=
           GST_STATE_CHANGE_FAILURE;
}

bool AudioInput::Play() {
    return SetState(GST_STATE_PLAYING);
}

bool AudioInput::Pause() {
    return SetState(GST_STATE_PAUSED);
}

bool AudioInput::TakeError(std::wstring& error) {
    // Nobody reads this bus but us: what else is queued goes with the error
    // search, so that state changes do not pile up.
    media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline_.get()));
    media::Message message = media::Pop(bus.get(), 0, GST_MESSAGE_ERROR);
    if (!message) {
        return false;
    }
    auto parsed = media::ErrorOf(message.get());
    error = platform::FromUtf8(parsed ? parsed->text : "audio input error");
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
    media::Sample sample = media::Sample::Adopt(gst_app_sink_try_pull_sample(
        GST_APP_SINK(sink_.get()), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND));
    if (!sample) {
        if (TakeError(error)) {
            return Read::kError;
        }
        return gst_app_sink_is_eos(GST_APP_SINK(sink_.get())) ? Read::kEnd : Read::kTimeout;
    }
    // Copied by GStreamer itself: the element that wrote the samples handed
    // them over through appsink's own locks, which the race detector cannot
    // see, so the read is left inside GStreamer's code.
    if (GstBuffer* buffer = gst_sample_get_buffer(sample.get())) {
        size_t count = gst_buffer_get_size(buffer) / sizeof(int16_t);
        size_t old = out.size();
        out.resize(old + count);
        gst_buffer_extract(buffer, 0, out.data() + old, count * sizeof(int16_t));
    }
    return Read::kData;
}

}  // namespace parlance
