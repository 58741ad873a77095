/*
 * Builds and runs one GStreamer pipeline in which a tee hands camera frames to a photo grabber,
 * preview windows and, for a while, a recording branch. The caller's thread builds, runs and
 * dismantles it, while the bus reader's thread handles end of stream and errors and may stop the
 * pipeline by itself. Both can finish a recording, so the branch and the finishing flags are
 * guarded by mutex_, and CompleteLocked settles the file once. BuildPreview must succeed before
 * the other branches can be added, and TearDown must run before a new preview is built.
 */
#include "graph.h"

#include <gst/app/gstappsink.h>
#include <gst/video/videooverlay.h>

#include <algorithm>

#include "asf_packets.h"
#include "devices.h"
#include "media/builder.h"
#include "photo_grabber.h"

namespace visualizer {

namespace {

// The longest stretch without file growth after an error, not a limit on the whole finish: OnIdle
// renews it while data still arrives.
constexpr auto kErrorFinishTimeout = std::chrono::seconds(5);
constexpr GstClockTime kStateTimeout = 5 * GST_SECOND;

// Runs on a streaming thread. It reports success even when no sample could be pulled, so the photo
// path does not stop the flow of frames.
GstFlowReturn OnNewSample(GstAppSink* sink, gpointer data) {
    media::Sample sample = media::Sample::Adopt(gst_app_sink_pull_sample(sink));
    if (sample) {
        static_cast<PhotoGrabber*>(data)->OnSample(sample.get());
    }
    return GST_FLOW_OK;
}

// A size below 1 is not valid in caps, so an empty rectangle asks for 1x1 and one of 320x0 for
// 320x1.
media::Caps ScaleCaps(CRect rect) {
    return media::Caps::Adopt(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT,
                                                  std::max(1, rect.Width()), "height", G_TYPE_INT,
                                                  std::max(1, rect.Height()), nullptr));
}

// Leaky queues of two frames: a slow sink sees the newest frames only.
void MakeLeaky(GstElement* queue) {
    // Leaky mode 2 drops the oldest buffers when the queue is full. Zero lifts the byte and time
    // limits, leaving the count of two as the only one. The 64-bit constant matters because the
    // value passes through variable arguments, where its width must match the property's.
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2, "max-size-bytes", 0, "max-size-time",
                 G_GUINT64_CONSTANT(0), nullptr);
}

// Up to 3 s of frames or sound waiting for an encoder.
void HoldThreeSeconds(GstElement* queue) {
    // Only the time limit counts here. These queues do not leak, so a full one blocks whatever
    // feeds it; for video that is the tee, and with it the preview.
    g_object_set(queue, "max-size-buffers", 0, "max-size-bytes", 0, "max-size-time",
                 G_GUINT64_CONSTANT(3) * GST_SECOND, nullptr);
}

// Points at the graph's own counters, so the graph must outlive the probe that uses it. Freed by
// the probe's destroy callback.
struct MuxerOutput {
    std::atomic<uint64_t>* written;
    std::atomic<uint64_t>* packets;
    uint32_t packet_size;
};

// On the muxer's output: counts what reaches the file and mends the short
// last data packet (asf_packets.h).
GstPadProbeReturn OnMuxerOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* out = static_cast<MuxerOutput*>(data);
    // Counts every buffer, whatever its size, because the finishing code only needs to see that
    // output still moves.
    out->written->fetch_add(1);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A buffer of exactly the packet size is taken for a data packet; others pass on unchanged and
    // do not count towards keeping the file.
    if (buffer == nullptr || gst_buffer_get_size(buffer) != out->packet_size) {
        return GST_PAD_PROBE_OK;
    }
    out->packets->fetch_add(1);
    // Making the buffer writable may replace it with a copy and gives up the old reference, so the
    // result must go back into the probe info before the data flows on.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    media::BufferMap map(buffer, GST_MAP_READWRITE);
    if (map.ok()) {
        RepairShortAsfPacket(map.data(), map.size(), out->packet_size);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// If no pipeline can be made, the object stays empty: Valid() is false and the methods that need
// the pipeline return early. The reader is made last because its callbacks use the members set up
// before it.
Graph::Graph(EventQueue* events) : events_(events) {
    EnsureGstreamer();
    pipeline_ = media::Element::Adopt(gst_pipeline_new("capture graph"));
    if (!pipeline_) {
        return;
    }
    // The bus reader reads every message itself, also after the pipeline
    // stopped: the bus is not flushed on the way to NULL.
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline_.get()), FALSE);
    bus_ = media::Bus::Adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    reader_ = std::make_unique<media::BusReader>(
        bus_.get(), GST_MESSAGE_EOS,
        media::BusReader::Callbacks{
            .on_message = [this](GstMessage* m) { OnMessage(m); },
            .on_error = [this](const media::BusError& e, GstMessage* m) { OnError(e, m); },
            .wait = [this] { return NextWait(); },
            .on_idle = [this] { OnIdle(); },
        });
}

Graph::~Graph() {
    if (!pipeline_) {
        return;
    }
    // The reader is still running here, so its callbacks may run during TearDown. It is stopped
    // before the members those callbacks use are destroyed.
    TearDown();
    reader_.reset();
}

bool Graph::BuildPreview(const media::Element& source, GstCaps* format, bool jpeg,
                         PhotoGrabber* grabber) {
    // tee_ is set only once the whole preview path is linked, so it also tells that a preview
    // exists. A second build is refused until TearDown clears it.
    if (!pipeline_ || !source || format == nullptr || tee_ != nullptr) {
        return false;
    }
    media::Builder build(pipeline_.get());
    if (build.Add(source) == nullptr) {
        return false;
    }
    {
        // Locked because the bus thread reads this pointer to tell source errors from others.
        std::lock_guard lock(mutex_);
        video_source_ = source.get();
    }
    GstElement* format_filter = build.Make("capsfilter", "source format");
    GstElement* decoder = jpeg ? build.Make("jpegdec") : nullptr;
    GstElement* convert = build.Make("videoconvert");
    GstElement* rgb = build.Make("capsfilter", "rgb24");
    GstElement* tee = build.Make("tee", "frames");
    GstElement* grab_queue = build.Make("queue");
    GstElement* appsink = build.Make("appsink", "Sample Grabber");
    GstElement* preview_queue = build.Make("queue", "preview queue");
    GstElement* preview_slot = build.Make("fakesink", "Null Render");
    if (!build.ok()) {
        return false;
    }
    g_object_set(format_filter, "caps", format, nullptr);
    media::Caps bgr = media::Caps::Adopt(
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", nullptr));
    g_object_set(rgb, "caps", bgr.get(), nullptr);
    // The grabber never holds frames back: only the newest one matters.
    MakeLeaky(grab_queue);
    MakeLeaky(preview_queue);
    // Frames are handed over without waiting for the clock, and a new one replaces one not yet
    // pulled. With async off, the sink does not hold up the state change while it waits for a
    // first frame.
    g_object_set(appsink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, "enable-last-sample",
                 FALSE, "async", FALSE, nullptr);
    // Takes the place of a video sink, so the branch is complete without a window. ShowPreviewIn
    // swaps it for a renderer's bin.
    g_object_set(preview_slot, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, grabber, nullptr);

    const bool linked = build.Link({source.get(), format_filter}) &&
                        (jpeg ? build.Link({format_filter, decoder, convert})
                              : build.Link({format_filter, convert})) &&
                        build.Link({convert, rgb, tee}) && build.Link({tee, grab_queue, appsink}) &&
                        build.Link({tee, preview_queue, preview_slot});
    if (linked) {
        format_ = format_filter;
        tee_ = tee;
        preview_queue_ = preview_queue;
        preview_slot_ = preview_slot;
    }
    return linked;
}

// Makes a window and a bin that scales frames to its size, still outside the pipeline; the caller
// adds the bin. Returns null when the window or the chain cannot be made.
std::unique_ptr<Graph::Renderer> Graph::MakeRenderer(unsigned long x11_parent, CRect rect) {
    auto renderer = std::make_unique<Renderer>();
    renderer->window = std::make_unique<VideoWindow>();
    if (!renderer->window->Create(x11_parent, rect)) {
        return nullptr;
    }
    renderer->bin = media::Element::Adopt(gst_bin_new(nullptr));
    media::Builder build(renderer->bin.get());
    GstElement* scale = build.Make("videoscale");
    GstElement* convert = build.Make("videoconvert");
    GstElement* caps = build.Make("capsfilter");
    GstElement* sink = build.Make("ximagesink");
    if (!build.Link({scale, convert, caps, sink})) {
        return nullptr;
    }
    g_object_set(caps, "caps", ScaleCaps(rect).get(), nullptr);
    g_object_set(sink, "sync", FALSE, "qos", FALSE, nullptr);
    // The ghost pad exposes the scaler's input on the bin, so callers can link the bin like a
    // single element.
    media::Pad target = media::Pad::Adopt(gst_element_get_static_pad(scale, "sink"));
    gst_element_add_pad(renderer->bin.get(), gst_ghost_pad_new("sink", target.get()));
    // The handle must be set before the sink starts, or the sink opens a window of its own.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), renderer->window->Id());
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
        // Failing to make a window is not an error for the caller: the current slot stays in place
        // and frames keep flowing.
        return true;
    }
    // The slot is removed next and must be in NULL state first. The pipeline stays stopped
    // afterwards, so the caller has to run it again.
    Halt();
    gst_element_unlink(preview_queue_, preview_slot_);
    gst_bin_remove(GST_BIN(pipeline_.get()), preview_slot_);
    media::Builder build(pipeline_.get());
    // The pipeline dropped its reference to the old slot, so the pointer is replaced at once; if
    // adding fails it becomes null and HasVideoWindow() turns false.
    preview_slot_ = build.Add(renderer->bin);
    preview_ = std::move(renderer);
    return preview_slot_ != nullptr && build.Link({preview_queue_, preview_slot_});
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
    // New caps make the scaler renegotiate, so a window moved from 640x480 to 320x240 gets frames
    // of that size without a rebuild.
    g_object_set(preview_->scale_caps, "caps", ScaleCaps(rect).get(), nullptr);
    return true;
}

bool Graph::AddRenderer(unsigned long x11_parent, CRect rect) {
    // Unlike ShowPreviewIn, this treats a missing parent or display as failure, since there is
    // nothing else for this path to do.
    if (tee_ == nullptr || x11_parent == 0 || !VideoWindow::DisplayAvailable()) {
        return false;
    }
    auto renderer = MakeRenderer(x11_parent, rect);
    if (renderer == nullptr) {
        return false;
    }
    media::Builder build(pipeline_.get());
    GstElement* queue = build.Make("queue");
    GstElement* bin = build.Add(renderer->bin);
    if (queue == nullptr || bin == nullptr) {
        return false;
    }
    MakeLeaky(queue);
    if (!build.Link({tee_, queue, bin})) {
        return false;
    }
    // Elements added to a running pipeline do not follow its state by themselves. The bin goes
    // first, so that it accepts data before the queue starts pushing.
    gst_element_sync_state_with_parent(bin);
    gst_element_sync_state_with_parent(queue);
    renderers_.push_back(std::move(renderer));
    return true;
}

// Adds the recording branch behind the tee and publishes it in recording_ only when it is
// complete. Failures after elements were made go through abandon, which undoes the branch.
bool Graph::BuildRecording(const media::Element& audio, std::unique_ptr<RecordingFile> file,
                           const WMProfile& profile, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    if (tee_ == nullptr || file == nullptr || profile.streams.empty()) {
        return fail("no preview to record from");
    }
    {
        std::lock_guard lock(mutex_);
        // Even a finished branch blocks a new one while it is still in the graph; Run or
        // FinishRecording removes it.
        if (recording_ != nullptr) {
            return fail("a recording is in the graph");
        }
    }
    const WMStream* video = nullptr;
    const WMStream* sound = nullptr;
    // With several streams of a kind the last one wins, and whatever is not video is taken as
    // sound.
    for (const WMStream& s : profile.streams) {
        (s.kind == WMStream::kVideo ? video : sound) = &s;
    }
    // The height may be negative but not zero; the caps below use its absolute value, so 640 by
    // -480 records as 640x480.
    if (video == nullptr || video->width <= 0 || video->height == 0) {
        return fail("the profile has no video stream");
    }
    auto branch = std::make_unique<RecordingBranch>();
    media::Builder build(pipeline_.get());
    // Every element made goes on the branch's list at once, so that a branch
    // that cannot be finished leaves the graph whole.
    auto make = [&](const char* factory, const char* name = nullptr) {
        GstElement* e = build.Make(factory, name);
        if (e != nullptr) {
            branch->elements.push_back(e);
        }
        return e;
    };
    GstElement* queue = make("queue", "capture queue");
    GstElement* scale = make("videoscale");
    GstElement* convert = make("videoconvert");
    GstElement* caps = make("capsfilter", "wm video format");
    GstElement* encoder = make("avenc_wmv2", "wm video encoder");
    // The encoder's output carries timestamps shifted by 1000 hours; bring
    // them back to running time before the muxer, which takes them as they
    // are.
    GstElement* retime = make("identity", "wm video retime");
    GstElement* mux_queue = make("queue");
    GstElement* muxer = make("asfmux", "WM ASF Writer");
    GstElement* sink = make("filesink");
    GstElement* aqueue = nullptr;
    GstElement* aconvert = nullptr;
    GstElement* aresample = nullptr;
    GstElement* aencoder = nullptr;
    GstElement* aretime = nullptr;
    GstElement* amux_queue = nullptr;
    // Sound needs both a source and a sound stream in the profile; if either is missing the
    // recording is video only.
    const bool with_audio = audio && sound != nullptr;
    if (with_audio) {
        aqueue = make("queue", "audio queue");
        aconvert = make("audioconvert");
        aresample = make("audioresample");
        aencoder = make("avenc_wmav2", "wm audio encoder");
        aretime = make("identity", "wm audio retime");
        amux_queue = make("queue");
    }
    // Undoes whatever exists so far: tee_pad and audio_source are set only once there is something
    // to release, so this works from each failure point below.
    auto abandon = [&] {
        for (GstElement* e : branch->elements) {
            gst_element_set_state(e, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_.get()), e);
        }
        if (branch->tee_pad) {
            gst_element_release_request_pad(tee_, branch->tee_pad.get());
        }
        if (branch->audio_source != nullptr) {
            gst_bin_remove(GST_BIN(pipeline_.get()), branch->audio_source);
        }
        branch->file->Discard();
        return fail(build.error().empty() ? "the recording cannot be built" : build.error());
    };
    // Must happen before the first abandon(), which discards the file through the branch.
    branch->file = std::move(file);
    if (!build.ok()) {
        return abandon();
    }
    HoldThreeSeconds(queue);
    media::Caps format = media::Caps::Adopt(
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                            video->width, "height", G_TYPE_INT, std::abs(video->height),
                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    g_object_set(caps, "caps", format.get(), nullptr);
    // Without a positive bitrate the encoder keeps its own default. The cast gives the variable
    // argument the 64-bit width the property is read with.
    if (video->bitrate > 0) {
        g_object_set(encoder, "bitrate", static_cast<gint64>(video->bitrate), nullptr);
    }
    g_object_set(retime, "single-segment", TRUE, nullptr);
    g_object_set(muxer, "streamable", FALSE, nullptr);
    // With async off, the pipeline can reach PLAYING before the encoder and muxer have delivered
    // anything to this sink.
    g_object_set(sink, "location", branch->file->WritePath().c_str(), "async", FALSE, nullptr);
    if (!build.Link({tee_, queue})) {
        return abandon();
    }
    // Linking made the tee create a request pad. It is found as the peer of the queue's input and
    // kept, because such pads must be released explicitly.
    media::Pad queue_sink = media::Pad::Adopt(gst_element_get_static_pad(queue, "sink"));
    branch->tee_pad = media::Pad::Adopt(gst_pad_get_peer(queue_sink.get()));
    if (!build.Link({queue, scale, convert, caps, encoder, retime, mux_queue, muxer, sink})) {
        return abandon();
    }
    if (with_audio) {
        if (build.Add(audio) == nullptr) {
            return abandon();
        }
        // Kept apart from the elements list because the source belongs to the camera. It is
        // recorded only after it was added, so abandon does not remove a source that is not in the
        // pipeline.
        branch->audio_source = audio.get();
        HoldThreeSeconds(aqueue);
        if (sound->bitrate > 0) {
            g_object_set(aencoder, "bitrate", static_cast<gint64>(sound->bitrate), nullptr);
        }
        g_object_set(aretime, "single-segment", TRUE, nullptr);
        if (!build.Link(
                {audio.get(), aqueue, aconvert, aresample, aencoder, aretime, amux_queue, muxer})) {
            return abandon();
        }
    }
    guint packet_size = 0;
    g_object_get(muxer, "packet-size", &packet_size, nullptr);
    media::Pad muxer_out = media::Pad::Adopt(gst_element_get_static_pad(muxer, "src"));
    gst_pad_add_probe(muxer_out.get(), GST_PAD_PROBE_TYPE_BUFFER, OnMuxerOutput,
                      new MuxerOutput{&written_, &packets_, packet_size},
                      [](gpointer data) { delete static_cast<MuxerOutput*>(data); });
    // Only packets_ starts again at zero, as it decides whether the file is kept. written_ may run
    // on, since only its changes are compared.
    std::lock_guard lock(mutex_);
    packets_.store(0);
    recording_ = std::move(branch);
    return true;
}

// False as well for a branch that the bus thread finished after an error, though it stays in the
// graph until it is removed.
bool Graph::Recording() const {
    std::lock_guard lock(mutex_);
    return recording_ != nullptr && !recording_->finished;
}

bool Graph::Run() {
    if (!pipeline_) {
        return false;
    }
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        eos_ = false;
        finishing_after_error_ = false;
        // The bus thread finishes a failed recording but leaves its elements in place; they are
        // taken out here, before the pipeline starts again.
        drop = recording_ != nullptr && recording_->finished;
    }
    if (drop) {
        Halt();
        RemoveRecording();
    }
    // Cleared before the start, so that an error during the start itself is reported.
    failed_.store(false);
    if (!media::SetStateAndWait(pipeline_.get(), GST_STATE_PLAYING, kStateTimeout)) {
        Halt();
        return false;
    }
    return true;
}

// Does not wait: a change still under way counts as success.
bool Graph::PauseGraph() {
    return pipeline_ &&
           gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
}

// Callers in this class release mutex_ first, since going to NULL waits for the streaming threads
// and would hold up others needing the lock.
void Graph::Halt() {
    if (pipeline_) {
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
}

bool Graph::FinishRecording(std::chrono::milliseconds stall) {
    if (!pipeline_) {
        return false;
    }
    bool finished = true;
    {
        std::unique_lock lock(mutex_);
        if (recording_ != nullptr && !recording_->finished) {
            GstState state = GST_STATE_NULL;
            // A zero timeout only asks for the current state. End of stream is sent only to a
            // playing or paused pipeline, as a stopped one would never answer.
            gst_element_get_state(pipeline_.get(), &state, nullptr, 0);
            if (state == GST_STATE_PLAYING || state == GST_STATE_PAUSED) {
                // Cleared before sending, so an end of stream from earlier is not taken for the
                // answer. The lock is released for the send because OnMessage needs it to set
                // eos_.
                eos_ = false;
                lock.unlock();
                gst_element_send_event(pipeline_.get(), gst_event_new_eos());
                lock.lock();
                uint64_t seen = written_.load();
                auto last_progress = std::chrono::steady_clock::now();
                // Wakes at least every 200 ms to compare the count of written buffers, and each
                // change restarts the stall clock. With a stall of 1000 ms, a count going from 40
                // to 41 buys another second; if it stays at 41, the loop gives up soon after that
                // second.
                while (!eos_ && !recording_->finished) {
                    eos_cv_.wait_for(lock, std::chrono::milliseconds(200));
                    const uint64_t now_written = written_.load();
                    if (now_written != seen) {
                        seen = now_written;
                        last_progress = std::chrono::steady_clock::now();
                    } else if (std::chrono::steady_clock::now() - last_progress > stall) {
                        break;
                    }
                }
                finished = eos_ || recording_->finished;
            }
        }
    }
    // The file sink must have closed the file before CompleteLocked commits it. This also runs
    // after a stall, where the partial file is kept if it holds a data packet.
    Halt();
    {
        std::lock_guard lock(mutex_);
        if (recording_ != nullptr) {
            CompleteLocked();
        }
    }
    RemoveRecording();
    return finished;
}

void Graph::AbandonRecording() {
    Halt();
    {
        std::lock_guard lock(mutex_);
        if (recording_ == nullptr) {
            return;
        }
        recording_->file->Discard();
        // Marked finished without CompleteLocked, so no kEC_COMPLETE is posted.
        recording_->finished = true;
    }
    RemoveRecording();
}

// Needs recording_ to be set. The finished flag makes a second call do nothing, whichever thread
// comes first. The event is posted even when the file was discarded, so the owner still learns
// that the recording ended.
void Graph::CompleteLocked() {
    if (recording_->finished) {
        return;
    }
    recording_->finished = true;
    // A recording that never got a data packet (the camera failed at once)
    // is no recording: a file already at the path stays as it was.
    if (packets_.load() == 0) {
        recording_->file->Discard();
    } else {
        recording_->file->Commit();
    }
    events_->Post(kEC_COMPLETE);
}

void Graph::RemoveRecording() {
    std::unique_ptr<RecordingBranch> branch;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so the bus thread sees either the whole branch or none, while
        // the slower element work runs without the lock.
        branch = std::move(recording_);
    }
    if (branch == nullptr) {
        return;
    }
    // Removing an element from its bin unlinks its pads.
    for (GstElement* e : branch->elements) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline_.get()), e);
    }
    // Otherwise each recording would leave another unused pad on the tee.
    if (branch->tee_pad) {
        gst_element_release_request_pad(tee_, branch->tee_pad.get());
    }
    if (branch->audio_source != nullptr) {
        gst_element_set_state(branch->audio_source, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline_.get()), branch->audio_source);
    }
}

void Graph::TearDown() {
    if (!pipeline_) {
        return;
    }
    Halt();
    {
        std::lock_guard lock(mutex_);
        if (recording_ != nullptr && !recording_->finished) {
            // Torn down without being finished: what was written is kept.
            CompleteLocked();
        }
    }
    // Must come before the general removal below, because it still needs tee_ to release the
    // request pad.
    RemoveRecording();
    // Collected first, since removing elements while iterating would invalidate the iterator. The
    // pointers stay valid because the pipeline holds each child until its removal.
    std::vector<GstElement*> children;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline_.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        children.push_back(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    for (GstElement* e : children) {
        gst_bin_remove(GST_BIN(pipeline_.get()), e);
    }
    preview_.reset();
    renderers_.clear();
    // The removed elements may be gone, so the pointers are cleared; a null tee_ also lets
    // BuildPreview run again.
    format_ = tee_ = preview_queue_ = preview_slot_ = nullptr;
    std::lock_guard lock(mutex_);
    video_source_ = nullptr;
}

std::optional<SIZE> Graph::NegotiatedSize() const {
    if (format_ == nullptr) {
        return std::nullopt;
    }
    media::Pad pad = media::Pad::Adopt(gst_element_get_static_pad(format_, "src"));
    // Empty until caps have been agreed on this pad, so the caller gets no size rather than the
    // requested one.
    media::Caps caps = media::Caps::Adopt(gst_pad_get_current_caps(pad.get()));
    if (!caps) {
        return std::nullopt;
    }
    int w = 0;
    int h = 0;
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h)) {
        return std::nullopt;
    }
    return SIZE{w, h};
}

// A source may be a bin whose inner elements post the message, so ancestors are checked too. The
// lock keeps the audio source pointer from changing meanwhile.
bool Graph::IsSourceMessage(GstMessage* message) const {
    GstObject* from = GST_MESSAGE_SRC(message);
    std::lock_guard lock(mutex_);
    GstElement* audio = recording_ != nullptr ? recording_->audio_source : nullptr;
    for (GstElement* source : {video_source_, audio}) {
        if (source != nullptr && from != nullptr &&
            (from == GST_OBJECT(source) || gst_object_has_as_ancestor(from, GST_OBJECT(source)))) {
            return true;
        }
    }
    return false;
}

// --- The bus reader's thread ------------------------------------------------

void Graph::OnMessage(GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) {
        return;
    }
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        eos_ = true;
        // Set only when OnError asked for this end of stream. Otherwise FinishRecording may be
        // waiting, and it stops the pipeline itself once woken.
        if (finishing_after_error_) {
            finishing_after_error_ = false;
            stop = true;
        }
    }
    eos_cv_.notify_all();
    if (stop) {
        Halt();
        std::lock_guard lock(mutex_);
        // Checked again because the lock was free during Halt and the caller's thread may have
        // removed the branch.
        if (recording_ != nullptr) {
            CompleteLocked();
        }
    }
}

void Graph::OnError(const media::BusError& error, GstMessage* message) {
    if (failed_.exchange(true)) {
        return;  // what follows from the first failure is not news
    }
    const bool source = IsSourceMessage(message);
    // A resource error from a source counts as a lost camera. Other errors from a source are left
    // unreported while the loss is known, as they follow from it; an encoder's error is still
    // posted as an abort.
    if (source && error.domain == GST_RESOURCE_ERROR) {
        events_->Lost();
    } else if (!(source && events_->IsLost())) {
        events_->Post(kEC_ERRORABORT);
    }
    bool finish = false;
    {
        std::lock_guard lock(mutex_);
        if (recording_ != nullptr && !recording_->finished) {
            // Finish the file with what was recorded so far, then stop.
            finish = finishing_after_error_ = true;
            // The starting point for OnIdle, which compares this count with the current one when
            // the deadline passes.
            written_at_check_ = written_.load();
            finish_deadline_ = std::chrono::steady_clock::now() + kErrorFinishTimeout;
        }
    }
    if (finish) {
        gst_element_send_event(pipeline_.get(), gst_event_new_eos());
    } else {
        Halt();
    }
}

GstClockTime Graph::NextWait() {
    std::lock_guard lock(mutex_);
    if (!finishing_after_error_) {
        return GST_CLOCK_TIME_NONE;
    }
    auto left = finish_deadline_ - std::chrono::steady_clock::now();
    // Clamped because GstClockTime is unsigned: a deadline missed by 1 ns would give -1, which is
    // GST_CLOCK_TIME_NONE and means waiting without end.
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

void Graph::OnIdle() {
    // A recording finishing after an error: wait on while the file still
    // grows, stop once it does not.
    std::unique_lock lock(mutex_);
    if (!finishing_after_error_) {
        return;
    }
    // If the count went from 120 to 150 since the last check, 150 becomes the new mark and the
    // finish gets another five seconds.
    if (written_.load() != written_at_check_) {
        written_at_check_ = written_.load();
        finish_deadline_ = std::chrono::steady_clock::now() + kErrorFinishTimeout;
        return;
    }
    // Cleared before the lock is released, so NextWait has no deadline any more and a late end of
    // stream does not start a second finish.
    finishing_after_error_ = false;
    lock.unlock();
    Halt();
    lock.lock();
    if (recording_ != nullptr) {
        CompleteLocked();
    }
}

}  // namespace visualizer
