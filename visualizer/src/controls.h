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

#include <functional>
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
    long step = 1;  // the smallest change the device takes
};

class ControlAccess {
  public:
    virtual ~ControlAccess() = default;
    virtual std::optional<ControlRange> Range(Control control) = 0;
    virtual std::optional<long> Get(Control control) = 0;
    virtual bool Set(Control control, long value) = 0;
    // Switches the control's automatic mode off (auto focus, auto exposure),
    // as a value set by hand needs: a camera ignores focus and exposure
    // values while it sets them itself. True when the control has no
    // automatic mode or it is off now.
    virtual bool SetManual(Control control) = 0;
};

// One step of a camera control, as a key press asks: automatic mode off, then
// the current value moved by the control's own step up (`direction` > 0) or
// down, held within the range. 1 when a further step the same way would
// still fit the range, else 0 (also when the control cannot be read or set,
// or stands at the end already).
int StepControl(ControlAccess& controls, Control control, int direction);

// The V4L2 controls reached through `ioctl` (VIDIOC_QUERYCTRL, VIDIOC_G_CTRL,
// VIDIOC_S_CTRL with their argument; 0 or -1 and errno, as ioctl(2)).
using ControlIoctl = std::function<int(unsigned long request, void* argument)>;
std::unique_ptr<ControlAccess> MakeV4l2Controls(ControlIoctl ioctl);

// The controls of `source` (the element a device created): the first of the
// kinds above that knows each control. Never null; a source with no controls
// answers nothing.
std::unique_ptr<ControlAccess> MakeControls(GstElement* source);

}  // namespace visualizer
