// Windows Media profiles: the system profile recordings start from, and the
// adaptation of its video stream to a picture size.
#pragma once

#include "visualizer/CameraData.h"

namespace visualizer {

// More than two streams: unchanged. Two streams without audio: stream number
// 1 is removed. Then the last stream, when it is video, gets source and target
// rectangles (0, 0, width, height), the bitmap's width and height and an image
// (and sample) size of ((bits per pixel x width + 31) / 32) x 4 x |height|.
void ConfigureProfile(WMProfile& profile, int width, int height, bool with_audio);

}  // namespace visualizer
