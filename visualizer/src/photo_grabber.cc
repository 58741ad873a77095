/*
 * Saves single photos from a running stream. Request leaves a path behind the mutex, and OnSample
 * picks it up with the next frame whose buffer it can map. The file is written with the mutex
 * released, so new requests and size queries need not wait for it.
 */
#include "photo_grabber.h"

#include <gst/video/video.h>

#include "bitmap.h"

namespace visualizer {

void PhotoGrabber::Request(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    ++generation_;
    pending_.store(true, std::memory_order_release);
}

void PhotoGrabber::LastFrameSize(int& width, int& height) const {
    std::lock_guard lock(mutex_);
    width = width_;
    height = height_;
}

void PhotoGrabber::OnSample(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) {
        return;
    }
    std::string path;
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        width_ = GST_VIDEO_INFO_WIDTH(&info);
        height_ = GST_VIDEO_INFO_HEIGHT(&info);
        if (!pending_.load(std::memory_order_acquire)) {
            return;
        }
        path = path_;
        generation = generation_;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // Leaving here keeps the request pending, so the next frame tries again.
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return;
    }
    const size_t stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    const size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
    if (offset + stride * static_cast<size_t>(GST_VIDEO_INFO_HEIGHT(&info)) <= map.size) {
        WriteBitmapFile(path, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), stride,
                        map.data + offset);
    }
    gst_buffer_unmap(buffer, &map);
    // If generation 4 was copied and a request during the write made it 5, the flag stays set and
    // the next frame serves the newer path.
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
        pending_.store(false, std::memory_order_release);
    }
}

}  // namespace visualizer
