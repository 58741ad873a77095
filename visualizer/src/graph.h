// The capture graph: one GStreamer pipeline with
//
//   video source -> caps (size, 30 fps) [-> jpegdec] -> videoconvert -> BGR -> tee
//     tee -> queue -> appsink                        (the sample grabber: photos)
//     tee -> queue -> video sink                     (the preview window)
//     tee -> queue -> video sink                     (the second render path)
//     tee -> queue -> scale -> WMV 8 -> asfmux -> filesink   (while recording)
//   audio source -> convert -> WMA 2 --------^
//
// The sources belong to the camera object: the graph adds them and removes
// them again (TearDown, destruction) without releasing them.
//
// A bus thread turns the pipeline's messages into graph events, posts each to
// the owner window (0x401, parameters 0) and keeps them for PopEvent. When a
// source fails (a vanished device) the graph stops on its own; a recording is
// first finished with end of stream, so what was recorded stays playable.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "video_window.h"
#include "visualizer/CameraData.h"

namespace visualizer {

class PhotoGrabber;

class Graph {
  public:
    Graph();
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    bool Valid() const { return pipeline_ != nullptr; }

    // Adds the video source and builds the preview path from it for `format`
    // (CapsForSize); `jpeg` puts a JPEG decoder behind the source.
    bool BuildPreview(GstElement* source, GstCaps* format, bool jpeg, PhotoGrabber* grabber);
    bool HasPreview() const { return tee_ != nullptr; }

    // The preview's render path exists (the "video window").
    bool HasVideoWindow() const { return preview_slot_ != nullptr; }
    // Draws the preview into a child window of `x11_parent` at `rect`; with
    // no parent or no display the frames are dropped instead. The graph must
    // not be running.
    bool ShowPreviewIn(unsigned long x11_parent, CRect rect);
    bool MovePreview(CRect rect);

    // A second render path into a child window of `x11_parent` at `rect`.
    bool AddRenderer(unsigned long x11_parent, CRect rect);

    // The recording path into `path`; `audio` may be null (video only).
    bool BuildRecording(GstElement* audio, const std::string& path, const WMProfile& profile);
    bool HasRecording() const { return muxer_ != nullptr; }

    // Runs the pipeline; false (and stopped) when it cannot.
    bool Run();
    bool PauseGraph();
    // Stops at once (NULL state).
    void Halt();
    // Ends every stream and waits until the sinks have all of it (the file is
    // finished); false (and stopped) when the file made no progress for
    // `stall` (a slow machine may take long to encode what is queued, a stuck
    // graph makes no progress at all).
    bool FinishStreams(std::chrono::milliseconds stall);
    // Stops and removes every element, sources included.
    void TearDown();

    // Graph events go to `owner` from now on (nullptr: nowhere).
    void NotifyTo(platform::MessageWindow* owner) { owner_.store(owner); }
    bool PopEvent(long* code);

    // The size the source delivers, once negotiated.
    std::optional<SIZE> NegotiatedSize() const;

  private:
    struct Renderer {
        GstElement* bin = nullptr;
        GstElement* scale_caps = nullptr;
        std::unique_ptr<VideoWindow> window;
    };

    void BusLoop();
    void Event(long code);
    bool IsSourceMessage(GstMessage* message) const;
    GstElement* Make(const char* factory, const char* name = nullptr);
    std::unique_ptr<Renderer> MakeRenderer(unsigned long x11_parent, CRect rect);

    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
    GstElement* video_source_ = nullptr;
    GstElement* audio_source_ = nullptr;
    GstElement* format_ = nullptr;
    GstElement* tee_ = nullptr;
    GstElement* preview_queue_ = nullptr;
    GstElement* preview_slot_ = nullptr;  // fakesink or the preview renderer's bin
    std::unique_ptr<Renderer> preview_;
    std::vector<std::unique_ptr<Renderer>> renderers_;
    GstElement* muxer_ = nullptr;

    std::atomic<platform::MessageWindow*> owner_{nullptr};
    std::atomic<bool> recording_{false};
    std::atomic<uint64_t> written_{0};  // buffers that reached the file
    std::thread bus_thread_;

    mutable std::mutex mutex_;
    std::condition_variable eos_cv_;
    bool eos_ = false;
    std::deque<long> events_;
};

}  // namespace visualizer
