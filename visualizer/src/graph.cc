#include "graph.h"

#include <gst/app/gstappsink.h>
#include <gst/video/videooverlay.h>

#include <algorithm>

#include "devices.h"
#include "photo_grabber.h"
#include "platform/handover.h"

namespace visualizer {

namespace {

constexpr const char* kStopMessage = "tabulo-graph-stop";
constexpr auto kErrorFinishTimeout = std::chrono::seconds(5);
constexpr GstClockTime kStateTimeout = 5 * GST_SECOND;

GstFlowReturn OnNewSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        return GST_FLOW_OK;
    }
    auto* grabber = static_cast<PhotoGrabber*>(data);
    grabber->OnSample(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstCaps* ScaleCaps(CRect rect) {
    return gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, std::max(1, rect.Width()),
                               "height", G_TYPE_INT, std::max(1, rect.Height()), nullptr);
}

// Runs on the thread that posts a message, before the bus queues it.
GstBusSyncReply MarkHandOver(GstBus*, GstMessage* message, gpointer) {
    platform::HandOver(message);
    return GST_BUS_PASS;
}

}  // namespace

Graph::Graph() {
    EnsureGstreamer();
    pipeline_ = gst_pipeline_new("capture graph");
    if (pipeline_ == nullptr) {
        return;
    }
    // The bus thread reads every message itself, also after the pipeline
    // stopped: the bus is not flushed on the way to NULL.
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline_), FALSE);
    bus_ = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    if constexpr (platform::kRaceDetector) {
        gst_bus_set_sync_handler(bus_, MarkHandOver, nullptr, nullptr);
    }
    bus_thread_ = std::thread([this] { BusLoop(); });
}

Graph::~Graph() {
    if (pipeline_ == nullptr) {
        return;
    }
    TearDown();
    gst_bus_post(bus_, gst_message_new_application(nullptr, gst_structure_new_empty(kStopMessage)));
    bus_thread_.join();
    gst_object_unref(bus_);
    gst_object_unref(pipeline_);
}

GstElement* Graph::Make(const char* factory, const char* name) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (e != nullptr) {
        gst_bin_add(GST_BIN(pipeline_), e);
    }
    return e;
}

bool Graph::BuildPreview(GstElement* source, GstCaps* format, bool jpeg, PhotoGrabber* grabber) {
    if (pipeline_ == nullptr || source == nullptr || format == nullptr || tee_ != nullptr) {
        return false;
    }
    if (!gst_bin_add(GST_BIN(pipeline_), source)) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        video_source_ = source;
    }
    format_ = Make("capsfilter", "source format");
    GstElement* decoder = jpeg ? Make("jpegdec") : nullptr;
    GstElement* convert = Make("videoconvert");
    GstElement* rgb = Make("capsfilter", "rgb24");
    tee_ = Make("tee", "frames");
    GstElement* grab_queue = Make("queue");
    GstElement* appsink = Make("appsink", "Sample Grabber");
    preview_queue_ = Make("queue", "preview queue");
    preview_slot_ = Make("fakesink", "Null Render");
    if (format_ == nullptr || (jpeg && decoder == nullptr) || convert == nullptr ||
        rgb == nullptr || tee_ == nullptr || grab_queue == nullptr || appsink == nullptr ||
        preview_queue_ == nullptr || preview_slot_ == nullptr) {
        return false;
    }
    g_object_set(format_, "caps", format, nullptr);
    GstCaps* bgr = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr);
    g_object_set(rgb, "caps", bgr, nullptr);
    gst_caps_unref(bgr);
    // The grabber never holds frames back: only the newest one matters.
    g_object_set(grab_queue, "leaky", 2, "max-size-buffers", 2, "max-size-bytes", 0,
                 "max-size-time", G_GUINT64_CONSTANT(0), nullptr);
    g_object_set(preview_queue_, "leaky", 2, "max-size-buffers", 2, "max-size-bytes", 0,
                 "max-size-time", G_GUINT64_CONSTANT(0), nullptr);
    g_object_set(appsink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, "enable-last-sample",
                 FALSE, "async", FALSE, nullptr);
    g_object_set(preview_slot_, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                 nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, grabber, nullptr);

    bool linked = gst_element_link(source, format_) &&
                  (jpeg ? gst_element_link_many(format_, decoder, convert, nullptr)
                        : gst_element_link(format_, convert)) &&
                  gst_element_link_many(convert, rgb, tee_, nullptr) &&
                  gst_element_link_many(tee_, grab_queue, appsink, nullptr) &&
                  gst_element_link_many(tee_, preview_queue_, preview_slot_, nullptr);
    if (!linked) {
        tee_ = nullptr;
        preview_slot_ = nullptr;
    }
    return linked;
}

std::unique_ptr<Graph::Renderer> Graph::MakeRenderer(unsigned long x11_parent, CRect rect) {
    auto renderer = std::make_unique<Renderer>();
    renderer->window = std::make_unique<VideoWindow>();
    if (!renderer->window->Create(x11_parent, rect)) {
        return nullptr;
    }
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("ximagesink", nullptr);
    if (scale == nullptr || convert == nullptr || caps == nullptr || sink == nullptr) {
        for (GstElement* e : {scale, convert, caps, sink}) {
            if (e != nullptr) {
                gst_object_unref(gst_object_ref_sink(e));
            }
        }
        gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    GstCaps* size = ScaleCaps(rect);
    g_object_set(caps, "caps", size, nullptr);
    gst_caps_unref(size);
    g_object_set(sink, "sync", FALSE, "qos", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(bin), scale, convert, caps, sink, nullptr);
    gst_element_link_many(scale, convert, caps, sink, nullptr);
    GstPad* target = gst_element_get_static_pad(scale, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
    gst_object_unref(target);
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), renderer->window->Id());
    renderer->bin = bin;
    renderer->scale_caps = caps;
    return renderer;
}

bool Graph::ShowPreviewIn(unsigned long x11_parent, CRect rect) {
    if (preview_slot_ == nullptr) {
        return false;
    }
    if (x11_parent == 0 || !VideoWindow::DisplayAvailable()) {
        return true;  // frames still flow to the grabber; nothing is drawn
    }
    auto renderer = MakeRenderer(x11_parent, rect);
    if (renderer == nullptr) {
        return true;
    }
    Halt();
    gst_element_unlink(preview_queue_, preview_slot_);
    gst_bin_remove(GST_BIN(pipeline_), preview_slot_);
    gst_bin_add(GST_BIN(pipeline_), renderer->bin);
    preview_slot_ = renderer->bin;
    preview_ = std::move(renderer);
    return gst_element_link(preview_queue_, preview_slot_);
}

bool Graph::MovePreview(CRect rect) {
    if (preview_slot_ == nullptr) {
        return false;
    }
    if (preview_ == nullptr) {
        return true;
    }
    if (!preview_->window->Move(rect)) {
        return false;
    }
    GstCaps* size = ScaleCaps(rect);
    g_object_set(preview_->scale_caps, "caps", size, nullptr);
    gst_caps_unref(size);
    return true;
}

bool Graph::AddRenderer(unsigned long x11_parent, CRect rect) {
    if (tee_ == nullptr || x11_parent == 0 || !VideoWindow::DisplayAvailable()) {
        return false;
    }
    auto renderer = MakeRenderer(x11_parent, rect);
    if (renderer == nullptr) {
        return false;
    }
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    if (queue == nullptr) {
        return false;
    }
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2, "max-size-bytes", 0, "max-size-time",
                 G_GUINT64_CONSTANT(0), nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), queue, renderer->bin, nullptr);
    if (!gst_element_link_many(tee_, queue, renderer->bin, nullptr)) {
        return false;
    }
    gst_element_sync_state_with_parent(renderer->bin);
    gst_element_sync_state_with_parent(queue);
    renderers_.push_back(std::move(renderer));
    return true;
}

bool Graph::BuildRecording(GstElement* audio, const std::string& path, const WMProfile& profile) {
    if (tee_ == nullptr || muxer_ != nullptr || profile.streams.empty()) {
        return false;
    }
    const WMStream* video = nullptr;
    const WMStream* sound = nullptr;
    for (const WMStream& s : profile.streams) {
        (s.kind == WMStream::kVideo ? video : sound) = &s;
    }
    if (video == nullptr || video->width <= 0 || video->height == 0) {
        return false;
    }
    GstElement* queue = Make("queue", "capture queue");
    GstElement* scale = Make("videoscale");
    GstElement* convert = Make("videoconvert");
    GstElement* caps = Make("capsfilter", "wm video format");
    GstElement* encoder = Make("avenc_wmv2", "wm video encoder");
    // The encoder's output carries timestamps shifted by 1000 hours; bring
    // them back to running time before the muxer, which takes them as they
    // are.
    GstElement* retime = Make("identity", "wm video retime");
    GstElement* mux_queue = Make("queue");
    muxer_ = Make("asfmux", "WM ASF Writer");
    GstElement* file = Make("filesink");
    if (queue == nullptr || scale == nullptr || convert == nullptr || caps == nullptr ||
        encoder == nullptr || retime == nullptr || mux_queue == nullptr || muxer_ == nullptr ||
        file == nullptr) {
        return false;
    }
    g_object_set(queue, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time",
                 G_GUINT64_CONSTANT(3) * GST_SECOND, nullptr);
    GstCaps* format =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                            video->width, "height", G_TYPE_INT, std::abs(video->height),
                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(caps, "caps", format, nullptr);
    gst_caps_unref(format);
    if (video->bitrate > 0) {
        g_object_set(encoder, "bitrate", static_cast<gint64>(video->bitrate), nullptr);
    }
    g_object_set(retime, "single-segment", TRUE, nullptr);
    g_object_set(muxer_, "streamable", FALSE, nullptr);
    g_object_set(file, "location", path.c_str(), "async", FALSE, nullptr);
    if (!gst_element_link_many(tee_, queue, scale, convert, caps, encoder, retime, mux_queue,
                               muxer_, file, nullptr)) {
        return false;
    }
    GstPad* file_pad = gst_element_get_static_pad(file, "sink");
    gst_pad_add_probe(
        file_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &written_, nullptr);
    gst_object_unref(file_pad);
    if (audio != nullptr && sound != nullptr) {
        if (!gst_bin_add(GST_BIN(pipeline_), audio)) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            audio_source_ = audio;
        }
        GstElement* aqueue = Make("queue", "audio queue");
        GstElement* aconvert = Make("audioconvert");
        GstElement* aresample = Make("audioresample");
        GstElement* aencoder = Make("avenc_wmav2", "wm audio encoder");
        GstElement* aretime = Make("identity", "wm audio retime");
        GstElement* amux_queue = Make("queue");
        if (aqueue == nullptr || aconvert == nullptr || aresample == nullptr ||
            aencoder == nullptr || aretime == nullptr || amux_queue == nullptr) {
            return false;
        }
        g_object_set(aqueue, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time",
                     G_GUINT64_CONSTANT(3) * GST_SECOND, nullptr);
        if (sound->bitrate > 0) {
            g_object_set(aencoder, "bitrate", static_cast<gint64>(sound->bitrate), nullptr);
        }
        g_object_set(aretime, "single-segment", TRUE, nullptr);
        if (!gst_element_link_many(audio, aqueue, aconvert, aresample, aencoder, aretime,
                                   amux_queue, muxer_, nullptr)) {
            return false;
        }
    }
    recording_.store(true);
    return true;
}

bool Graph::Run() {
    if (pipeline_ == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        eos_ = false;
    }
    GstStateChangeReturn r = gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    if (r == GST_STATE_CHANGE_ASYNC) {
        r = gst_element_get_state(pipeline_, nullptr, nullptr, kStateTimeout);
    }
    if (r == GST_STATE_CHANGE_FAILURE) {
        Halt();
        return false;
    }
    return true;
}

bool Graph::PauseGraph() {
    return pipeline_ != nullptr &&
           gst_element_set_state(pipeline_, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
}

void Graph::Halt() {
    if (pipeline_ != nullptr) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    }
}

bool Graph::FinishStreams(std::chrono::milliseconds stall) {
    if (pipeline_ == nullptr) {
        return false;
    }
    GstState state = GST_STATE_NULL;
    gst_element_get_state(pipeline_, &state, nullptr, 0);
    bool finished = true;
    if (state == GST_STATE_PLAYING || state == GST_STATE_PAUSED) {
        {
            std::lock_guard lock(mutex_);
            eos_ = false;
        }
        gst_element_send_event(pipeline_, gst_event_new_eos());
        std::unique_lock lock(mutex_);
        uint64_t seen = written_.load();
        auto last_progress = std::chrono::steady_clock::now();
        while (!eos_) {
            eos_cv_.wait_for(lock, std::chrono::milliseconds(200));
            const uint64_t now_written = written_.load();
            if (now_written != seen) {
                seen = now_written;
                last_progress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last_progress > stall) {
                break;
            }
        }
        finished = eos_;
    }
    Halt();
    return finished;
}

void Graph::TearDown() {
    if (pipeline_ == nullptr) {
        return;
    }
    Halt();
    recording_.store(false);
    std::vector<GstElement*> children;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        children.push_back(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    for (GstElement* e : children) {
        gst_bin_remove(GST_BIN(pipeline_), e);
    }
    preview_.reset();
    renderers_.clear();
    format_ = tee_ = preview_queue_ = preview_slot_ = muxer_ = nullptr;
    std::lock_guard lock(mutex_);
    video_source_ = audio_source_ = nullptr;
}

bool Graph::PopEvent(long* code) {
    std::lock_guard lock(mutex_);
    if (events_.empty()) {
        return false;
    }
    *code = events_.front();
    events_.pop_front();
    return true;
}

std::optional<SIZE> Graph::NegotiatedSize() const {
    if (format_ == nullptr) {
        return std::nullopt;
    }
    GstPad* pad = gst_element_get_static_pad(format_, "src");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    if (caps == nullptr) {
        return std::nullopt;
    }
    int w = 0;
    int h = 0;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    bool ok = gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h);
    gst_caps_unref(caps);
    return ok ? std::optional<SIZE>(SIZE{w, h}) : std::nullopt;
}

void Graph::Event(long code) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(code);
    }
    if (platform::MessageWindow* owner = owner_.load()) {
        owner->Post(kWM_GRAPHNOTIFY, 0, 0);
    }
}

bool Graph::IsSourceMessage(GstMessage* message) const {
    GstObject* from = GST_MESSAGE_SRC(message);
    std::lock_guard lock(mutex_);
    for (GstElement* source : {video_source_, audio_source_}) {
        if (source != nullptr && from != nullptr &&
            (from == GST_OBJECT(source) || gst_object_has_as_ancestor(from, GST_OBJECT(source)))) {
            return true;
        }
    }
    return false;
}

void Graph::BusLoop() {
    bool stopping_after_error = false;
    std::chrono::steady_clock::time_point deadline{};
    uint64_t written_at_check = 0;
    for (;;) {
        GstClockTime wait = GST_CLOCK_TIME_NONE;
        if (stopping_after_error && deadline != std::chrono::steady_clock::time_point{}) {
            auto left = deadline - std::chrono::steady_clock::now();
            wait = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        }
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus_, wait,
            GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
        if (message != nullptr) {
            platform::TakeOver(message);
        }
        if (message == nullptr) {
            // A recording finishing after an error: wait on while the file
            // still grows, stop once it does not.
            if (written_.load() != written_at_check) {
                written_at_check = written_.load();
                deadline = std::chrono::steady_clock::now() + kErrorFinishTimeout;
                continue;
            }
            stopping_after_error = false;
            deadline = {};
            Halt();
            continue;
        }
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_APPLICATION:
                if (gst_message_has_name(message, kStopMessage)) {
                    gst_message_unref(message);
                    return;
                }
                break;
            case GST_MESSAGE_EOS: {
                {
                    std::lock_guard lock(mutex_);
                    eos_ = true;
                }
                eos_cv_.notify_all();
                Event(kEC_COMPLETE);
                if (stopping_after_error) {
                    stopping_after_error = false;
                    deadline = {};
                    Halt();
                }
                break;
            }
            case GST_MESSAGE_ERROR: {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                bool lost = error != nullptr && error->domain == GST_RESOURCE_ERROR &&
                            IsSourceMessage(message);
                g_clear_error(&error);
                Event(lost ? kEC_DEVICE_LOST : kEC_ERRORABORT);
                if (stopping_after_error) {
                    break;  // already finishing
                }
                if (recording_.load()) {
                    // Finish the file with what was recorded so far, then stop.
                    stopping_after_error = true;
                    written_at_check = written_.load();
                    gst_element_send_event(pipeline_, gst_event_new_eos());
                    deadline = std::chrono::steady_clock::now() + kErrorFinishTimeout;
                } else {
                    Halt();
                }
                break;
            }
            default:
                break;
        }
        gst_message_unref(message);
    }
}

}  // namespace visualizer
