// The sample grabber's frame callback: writes the next frame as a photo when
// one is pending. Requests come from the host's thread, frames arrive on a
// streaming thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace visualizer {

class PhotoGrabber {
  public:
    // Stores `path` and then marks a photo pending; a second request before a
    // frame replaces the path, so one file is written, at the last path.
    void Request(std::string path);
    bool Pending() const { return pending_.load(std::memory_order_acquire); }

    // Streaming thread: a BGR sample from the appsink. Writes the pending
    // photo (a path that cannot be written is skipped) and clears the request
    // unless a newer one arrived meanwhile.
    void OnSample(GstSample* sample);

    // The size of the last frame seen (0 x 0 before any).
    void LastFrameSize(int& width, int& height) const;

  private:
    mutable std::mutex mutex_;
    std::string path_;
    uint64_t generation_ = 0;
    std::atomic<bool> pending_{false};
    int width_ = 0;
    int height_ = 0;
};

}  // namespace visualizer
