// Image settings and camera controls of a capture source, behind one small
// interface so that any kind of source can offer them:
//   - a V4L2 camera: the device's controls (VIDIOC_QUERYCTRL / G_CTRL / S_CTRL
//     on the element's "device" node);
//   - an element with integer properties named after the controls
//     ("brightness", "zoom", ...; the test cameras): the property's range and
//     default;
//   - an element with GStreamer's colour balance: its channels (brightness,
//     contrast, saturation, hue), whose default is the middle of the range.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>

namespace visualizer {

enum class Control {
    kBrightness,
    kContrast,
    kHue,
    kSaturation,
    kPan,
    kTilt,
    kRoll,
    kZoom,
    kExposure,
    kIris,
    kFocus,
};

struct ControlRange {
    long minimum = 0;
    long maximum = 0;
    long default_value = 0;
};

class ControlAccess {
  public:
    virtual ~ControlAccess() = default;
    virtual std::optional<ControlRange> Range(Control control) = 0;
    virtual std::optional<long> Get(Control control) = 0;
    virtual bool Set(Control control, long value) = 0;
};

// The controls of `source` (the element a device created): the first of the
// kinds above that knows each control. Never null; a source with no controls
// answers nothing.
std::unique_ptr<ControlAccess> MakeControls(GstElement* source);

}  // namespace visualizer
