/*
 * Builds a recording profile with audio as stream 1 and video as stream 2, then fits the video to
 * a picture size. Video is recognised by being last in the list, so that order must be kept when
 * streams are added.
 */
#include "wm_profile.h"

#include <algorithm>
#include <cstdlib>

namespace visualizer {

WMProfile WMProfile::HighVbrVideo() {
    WMProfile profile;
    WMStream audio;
    audio.kind = WMStream::kAudio;
    audio.stream_number = 1;
    audio.bitrate = 128000;
    WMStream video;
    video.kind = WMStream::kVideo;
    video.stream_number = 2;
    video.bitrate = 2000000;
    profile.streams = {audio, video};
    ConfigureProfile(profile, 640, 480, true);
    return profile;
}

void ConfigureProfile(WMProfile& profile, int width, int height, bool with_audio) {
    auto& streams = profile.streams;
    if (streams.empty() || streams.size() > 2) {
        return;
    }
    if (streams.size() == 2 && !with_audio) {
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [](const WMStream& s) { return s.stream_number == 1; }),
                      streams.end());
    }
    WMStream& last = streams.back();
    if (last.kind != WMStream::kVideo) {
        return;
    }
    last.source = CRect{0, 0, width, height};
    last.target = CRect{0, 0, width, height};
    last.width = width;
    last.height = height;
    // Rows are padded to whole 32-bit words: at 24 bits and width 641, (15384 + 31) / 32 is 481,
    // times 4 gives 1924 bytes. The 64-bit type keeps the products from overflowing int.
    const int64_t row = (static_cast<int64_t>(last.bits_per_pixel) * width + 31) / 32 * 4;
    last.image_size = static_cast<uint32_t>(row * std::abs(static_cast<int64_t>(height)));
    last.sample_size = last.image_size;
}

}  // namespace visualizer
