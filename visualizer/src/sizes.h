// Picture sizes of a capture source, read from the caps its device offers
// (one structure per capability, in capability order).
#pragma once

#include <gst/gst.h>

#include <vector>

#include "visualizer/CameraData.h"

namespace visualizer {

// Every capability's largest output size, in capability order, without
// duplicates.
std::vector<SIZE> SizesFromCaps(const GstCaps* caps);

// The caps that ask the source for `size` at 30 frames per second, raw video
// preferred over JPEG; nullptr when the source does not offer the size.
// `*jpeg` tells whether only JPEG is offered at that size (a decoder is then
// needed).
GstCaps* CapsForSize(const GstCaps* offered, SIZE size, bool* jpeg);

}  // namespace visualizer
