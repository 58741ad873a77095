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
// them again (TearDown, destruction) while the camera keeps its reference.
//
// A recording branch lives from BuildRecording until the recording is
// finished (FinishRecording, or the graph's own finish after a failure): then
// the file is put in place and the branch leaves the graph, so nothing run
// later can reopen or truncate a finished recording.
//
// A bus reader turns the pipeline's messages into graph events on the
// camera's event queue: the first failure of a run is reported (a failing
// source as the device's loss, anything else as an abort), what follows from
// it is not. When a source fails the graph stops on its own; a recording is
// first finished with end of stream, so what was recorded stays playable.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "media/bus.h"
#include "media/handles.h"
#include "recording_file.h"
#include "video_window.h"
#include "visualizer/CameraData.h"

namespace visualizer {

class PhotoGrabber;

class Graph {
  public:
    // Events go to `events`, which must outlive the graph.
    explicit Graph(EventQueue* events);
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    bool Valid() const { return static_cast<bool>(pipeline_); }

    // Adds the video source and builds the preview path from it for `format`
    // (CapsForSize); `jpeg` puts a JPEG decoder behind the source.
    bool BuildPreview(const media::Element& source, GstCaps* format, bool jpeg,
                      PhotoGrabber* grabber);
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

    // The recording path into `file` (prepared); `audio` may be empty (video
    // only). False, with the reason in `error`, when it cannot be built; the
    // branch is then gone again and the file discarded.
    bool BuildRecording(const media::Element& audio, std::unique_ptr<RecordingFile> file,
                        const WMProfile& profile, std::string* error);
    // A recording branch is in the graph and not finished yet.
    bool Recording() const;

    // Runs the pipeline; false (and stopped) when it cannot. A recording the
    // graph finished on its own leaves the graph first.
    bool Run();
    bool PauseGraph();
    // Stops at once (NULL state).
    void Halt();
    // Ends every stream, waits until the file has all of it, stops, puts the
    // file in place and removes the branch. False when the file made no
    // progress for `stall` (a slow machine may take long to encode what is
    // queued, a stuck graph makes no progress at all); what was written is
    // kept. Without a recording: stops.
    bool FinishRecording(std::chrono::milliseconds stall);
    // A recording that never ran: the branch goes and the file is dropped.
    void AbandonRecording();
    // Stops and removes every element, sources included.
    void TearDown();

    // The size the source delivers, once negotiated.
    std::optional<SIZE> NegotiatedSize() const;

  private:
    struct Renderer {
        media::Element bin;
        GstElement* scale_caps = nullptr;
        std::unique_ptr<VideoWindow> window;
    };
    // The recording branch and its file (guarded by mutex_).
    struct RecordingBranch {
        std::vector<GstElement*> elements;  // in the pipeline, which owns them
        media::Pad tee_pad;                 // the tee's request pad feeding it
        GstElement* audio_source = nullptr;
        std::unique_ptr<RecordingFile> file;
        bool finished = false;  // file in place (or given up)
    };

    void OnMessage(GstMessage* message);
    void OnError(const media::BusError& error, GstMessage* message);
    GstClockTime NextWait();
    void OnIdle();
    bool IsSourceMessage(GstMessage* message) const;
    std::unique_ptr<Renderer> MakeRenderer(unsigned long x11_parent, CRect rect);
    // With mutex_ held: puts the file in place once and posts kEC_COMPLETE.
    void CompleteLocked();
    // With the pipeline stopped: the finished branch leaves the graph.
    void RemoveRecording();

    EventQueue* events_;
    media::Element pipeline_;
    media::Bus bus_;
    GstElement* video_source_ = nullptr;
    GstElement* format_ = nullptr;
    GstElement* tee_ = nullptr;
    GstElement* preview_queue_ = nullptr;
    GstElement* preview_slot_ = nullptr;  // fakesink or the preview renderer's bin
    std::unique_ptr<Renderer> preview_;
    std::vector<std::unique_ptr<Renderer>> renderers_;

    std::atomic<bool> failed_{false};   // this run already reported a failure
    std::atomic<uint64_t> written_{0};  // buffers that reached the file
    std::atomic<uint64_t> packets_{0};  // data packets of the recording

    mutable std::mutex mutex_;
    std::condition_variable eos_cv_;
    bool eos_ = false;
    std::unique_ptr<RecordingBranch> recording_;
    // Finishing a recording after a failure: the file grew last at this time.
    bool finishing_after_error_ = false;
    uint64_t written_at_check_ = 0;
    std::chrono::steady_clock::time_point finish_deadline_{};

    // Last: its thread stops before anything above goes.
    std::unique_ptr<media::BusReader> reader_;
};

}  // namespace visualizer
