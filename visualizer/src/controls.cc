/*
 * Reads and sets a capture source's image and camera settings through three kinds of
 * ControlAccess: ioctl calls on a device node, integer GObject properties, and GStreamer colour
 * balance channels. MakeControls picks the kinds that suit the element and stacks them in a
 * LayeredControls, which passes each call to the first layer whose Range answers for that control.
 * Range is therefore the test of support: nullopt sends the question to the next layer.
 * StepControl works on any ControlAccess and calls Range, Get, SetManual and Set in that order.
 */
#include "controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gst/video/colorbalance.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "media/handles.h"
#include "platform/fd.h"

namespace visualizer {

namespace {

// The name serves three lookups: the integer property itself, the stem of its "-step" and "-auto"
// companions, and the colour balance channel label. Changing a string here changes all of them.
const char* PropertyName(Control c) {
    switch (c) {
        case Control::kBrightness:
            return "brightness";
        case Control::kContrast:
            return "contrast";
        case Control::kHue:
            return "hue";
        case Control::kSaturation:
            return "saturation";
        case Control::kPan:
            return "pan";
        case Control::kTilt:
            return "tilt";
        case Control::kRoll:
            return "roll";
        case Control::kZoom:
            return "zoom";
        case Control::kExposure:
            return "exposure";
        case Control::kIris:
            return "iris";
        case Control::kFocus:
            return "focus";
    }
    return "";
}

// --- V4L2 device controls --------------------------------------------------

uint32_t V4l2Id(Control c) {
    switch (c) {
        case Control::kBrightness:
            return V4L2_CID_BRIGHTNESS;
        case Control::kContrast:
            return V4L2_CID_CONTRAST;
        case Control::kHue:
            return V4L2_CID_HUE;
        case Control::kSaturation:
            return V4L2_CID_SATURATION;
        case Control::kPan:
            return V4L2_CID_PAN_ABSOLUTE;
        case Control::kTilt:
            return V4L2_CID_TILT_ABSOLUTE;
        // Zero stands for no V4L2 control; Range, Get and Set test for it before any ioctl, so
        // under LayeredControls a roll request goes on to a later layer.
        case Control::kRoll:
            return 0;
        case Control::kZoom:
            return V4L2_CID_ZOOM_ABSOLUTE;
        case Control::kExposure:
            return V4L2_CID_EXPOSURE_ABSOLUTE;
        case Control::kIris:
            return V4L2_CID_IRIS_ABSOLUTE;
        case Control::kFocus:
            return V4L2_CID_FOCUS_ABSOLUTE;
    }
    return 0;
}

// The automatic mode that overrides a control, if it has one.
uint32_t V4l2AutoId(Control c) {
    switch (c) {
        case Control::kFocus:
            return V4L2_CID_FOCUS_AUTO;
        case Control::kExposure:
            return V4L2_CID_EXPOSURE_AUTO;
        default:
            return 0;
    }
}

class V4l2Controls : public ControlAccess {
  public:
    explicit V4l2Controls(ControlIoctl ioctl) : ioctl_(std::move(ioctl)) {}

    std::optional<ControlRange> Range(Control c) override {
        v4l2_queryctrl q{};
        q.id = V4l2Id(c);
        // A control the driver reports but flags as disabled counts as absent, so LayeredControls
        // moves on to the next kind.
        if (q.id == 0 || Call(VIDIOC_QUERYCTRL, &q) != 0 ||
            (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) {
            return std::nullopt;
        }
        // StepControl moves by this step, so a zero from the driver becomes 1; otherwise a step
        // would leave the value where it was.
        return ControlRange{q.minimum, q.maximum, q.default_value, q.step > 0 ? q.step : 1};
    }
    std::optional<long> Get(Control c) override {
        v4l2_control ctl{V4l2Id(c), 0};
        if (ctl.id == 0 || Call(VIDIOC_G_CTRL, &ctl) != 0) {
            return std::nullopt;
        }
        return ctl.value;
    }
    bool Set(Control c, long value) override {
        v4l2_control ctl{V4l2Id(c), static_cast<int32_t>(value)};
        return ctl.id != 0 && Call(VIDIOC_S_CTRL, &ctl) == 0;
    }
    bool SetManual(Control c) override {
        const uint32_t id = V4l2AutoId(c);
        v4l2_queryctrl q{};
        q.id = id;
        if (id == 0 || Call(VIDIOC_QUERYCTRL, &q) != 0 ||
            (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) {
            return true;  // no automatic mode
        }
        // Auto focus is a boolean; auto exposure a menu whose manual entry
        // is V4L2_EXPOSURE_MANUAL.
        const int32_t manual = id == V4L2_CID_EXPOSURE_AUTO ? V4L2_EXPOSURE_MANUAL : 0;
        // The mode is read first and written only if it differs, so a camera already in manual
        // mode gets no VIDIOC_S_CTRL. A failed read is not fatal: the write is still tried and
        // decides the result.
        v4l2_control ctl{id, 0};
        if (Call(VIDIOC_G_CTRL, &ctl) == 0 && ctl.value == manual) {
            return true;
        }
        ctl.value = manual;
        return Call(VIDIOC_S_CTRL, &ctl) == 0;
    }

  private:
    int Call(unsigned long request, void* argument) {
        int r;
        // A signal can interrupt the call before it has done its work, so EINTR repeats the same
        // request. The test relies on ioctl_ setting errno whenever it returns non-zero.
        do {
            r = ioctl_(request, argument);
        } while (r != 0 && errno == EINTR);
        return r;
    }
    ControlIoctl ioctl_;
};

// A device node's controls; the node stays open while they live.
std::unique_ptr<ControlAccess> OpenV4l2Controls(const std::string& node) {
    // std::function needs a callable it can copy, so the lambda shares the descriptor through a
    // shared_ptr; the last copy to go releases it. O_CLOEXEC keeps the node out of programs this
    // process starts.
    auto fd =
        std::make_shared<platform::UniqueFd>(open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd->Valid()) {
        return nullptr;
    }
    return std::make_unique<V4l2Controls>([fd](unsigned long request, void* argument) {
        return ioctl(fd->Get(), request, argument);
    });
}

// --- Integer properties of the element --------------------------------------

class PropertyControls : public ControlAccess {
  public:
    explicit PropertyControls(GstElement* element) : element_(media::Element::Ref(element)) {}

    std::optional<ControlRange> Range(Control c) override {
        GParamSpec* spec = Spec(c);
        if (spec == nullptr) {
            return std::nullopt;
        }
        auto* ispec = G_PARAM_SPEC_INT(spec);
        // The step, when the element names one ("zoom-step").
        long step = 1;
        const std::string step_name = std::string(PropertyName(c)) + "-step";
        // The companion property is optional: without it, or with a value of 0 or below, the step
        // is 1.
        if (GParamSpec* s =
                g_object_class_find_property(G_OBJECT_GET_CLASS(element_.get()), step_name.c_str());
            s != nullptr && G_IS_PARAM_SPEC_INT(s)) {
            int value = 1;
            g_object_get(element_.get(), step_name.c_str(), &value, nullptr);
            step = value > 0 ? value : 1;
        }
        return ControlRange{ispec->minimum, ispec->maximum, ispec->default_value, step};
    }
    std::optional<long> Get(Control c) override {
        if (Spec(c) == nullptr) {
            return std::nullopt;
        }
        int value = 0;
        g_object_get(element_.get(), PropertyName(c), &value, nullptr);
        return value;
    }
    bool Set(Control c, long value) override {
        GParamSpec* spec = Spec(c);
        // Spec asks only for a readable integer, so a read-only property still has a range and a
        // value but is refused here.
        if (spec == nullptr || (spec->flags & G_PARAM_WRITABLE) == 0) {
            return false;
        }
        auto* ispec = G_PARAM_SPEC_INT(spec);
        // Compared as long, before the cast to int, so a value too large for int cannot be cut
        // down to one that fits.
        if (value < ispec->minimum || value > ispec->maximum) {
            return false;
        }
        g_object_set(element_.get(), PropertyName(c), static_cast<int>(value), nullptr);
        return true;
    }
    bool SetManual(Control c) override {
        // The automatic mode, when the element has one ("focus-auto").
        const std::string auto_name = std::string(PropertyName(c)) + "-auto";
        GParamSpec* spec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element_.get()), auto_name.c_str());
        if (spec == nullptr || !G_IS_PARAM_SPEC_BOOLEAN(spec)) {
            return true;
        }
        g_object_set(element_.get(), auto_name.c_str(), FALSE, nullptr);
        return true;
    }

  private:
    // Finds the control's property, with null for one that is missing, not a plain int or not
    // readable. Range, Get and Set all start here, so the three agree on which controls exist.
    GParamSpec* Spec(Control c) {
        GParamSpec* spec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element_.get()), PropertyName(c));
        if (spec == nullptr || !G_IS_PARAM_SPEC_INT(spec) ||
            (spec->flags & G_PARAM_READABLE) == 0) {
            return nullptr;
        }
        return spec;
    }
    media::Element element_;
};

// --- GStreamer colour balance -----------------------------------------------

class ColorBalanceControls : public ControlAccess {
  public:
    explicit ColorBalanceControls(GstElement* element) : element_(media::Element::Ref(element)) {}

    std::optional<ControlRange> Range(Control c) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr) {
            return std::nullopt;
        }
        // The middle is taken in integer division: 0 to 255 gives 127, and -100 to 100 gives 0.
        // The step is left at ControlRange's 1.
        return ControlRange{ch->min_value, ch->max_value, (ch->min_value + ch->max_value) / 2};
    }
    std::optional<long> Get(Control c) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr) {
            return std::nullopt;
        }
        return gst_color_balance_get_value(GST_COLOR_BALANCE(element_.get()), ch);
    }
    bool Set(Control c, long value) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr || value < ch->min_value || value > ch->max_value) {
            return false;
        }
        gst_color_balance_set_value(GST_COLOR_BALANCE(element_.get()), ch,
                                    static_cast<gint>(value));
        return true;
    }
    bool SetManual(Control) override { return true; }

  private:
    // The list and its channels belong to the element, so nothing is freed here and callers use
    // the returned channel at once without keeping it.
    GstColorBalanceChannel* Channel(Control c) {
        const char* want = PropertyName(c);
        const GList* channels = gst_color_balance_list_channels(GST_COLOR_BALANCE(element_.get()));
        for (const GList* l = channels; l != nullptr; l = l->next) {
            auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
            // Labels are "BRIGHTNESS", "CONTRAST", ... (v4l2src) or similar.
            if (ch->label != nullptr && g_ascii_strcasecmp(ch->label, want) == 0) {
                return ch;
            }
            if (ch->label != nullptr && g_str_has_suffix(ch->label, want)) {
                return ch;
            }
        }
        return nullptr;
    }
    media::Element element_;
};

// --- The first kind that knows each control ---------------------------------

class LayeredControls : public ControlAccess {
  public:
    void Add(std::unique_ptr<ControlAccess> layer) { layers_.push_back(std::move(layer)); }

    std::optional<ControlRange> Range(Control c) override {
        ControlAccess* layer = Owner(c);
        return layer != nullptr ? layer->Range(c) : std::nullopt;
    }
    std::optional<long> Get(Control c) override {
        ControlAccess* layer = Owner(c);
        return layer != nullptr ? layer->Get(c) : std::nullopt;
    }
    // A refusal by the owner is final: later layers are not tried, even if one of them also has
    // the control.
    bool Set(Control c, long value) override {
        ControlAccess* layer = Owner(c);
        return layer != nullptr && layer->Set(c, value);
    }
    bool SetManual(Control c) override {
        ControlAccess* layer = Owner(c);
        return layer == nullptr || layer->SetManual(c);
    }

  private:
    // Layers are asked in the order they were added, which makes that order the precedence. No
    // result is kept, so a change in what a layer supports is seen at the next call.
    ControlAccess* Owner(Control c) {
        for (auto& layer : layers_) {
            if (layer->Range(c).has_value()) {
                return layer.get();
            }
        }
        return nullptr;
    }
    std::vector<std::unique_ptr<ControlAccess>> layers_;
};

}  // namespace

std::unique_ptr<ControlAccess> MakeV4l2Controls(ControlIoctl ioctl) {
    return std::make_unique<V4l2Controls>(std::move(ioctl));
}

int StepControl(ControlAccess& controls, Control control, int direction) {
    auto range = controls.Range(control);
    auto current = range ? controls.Get(control) : std::nullopt;
    // The automatic mode goes off only once a range and a value have been read, but it goes off
    // even when the value then proves to be at the end and nothing moves.
    if (!range || !current || !controls.SetManual(control)) {
        return 0;
    }
    const long step = direction > 0 ? range->step : -range->step;
    // Clamping allows a last, shortened step: in 0 to 100 with step 10, 95 going up becomes 100.
    const long next = std::clamp(*current + step, range->minimum, range->maximum);
    if (next == *current || !controls.Set(control, next)) {
        return 0;
    }
    // The result is about the step after this one, so 0 does not mean that nothing changed. In 0
    // to 100 with step 10, 80 moves to 90 and gives 1 as 100 still fits, while 90 moves to 100 and
    // gives 0.
    const long further = next + step;
    return further >= range->minimum && further <= range->maximum ? 1 : 0;
}

std::unique_ptr<ControlAccess> MakeControls(GstElement* source) {
    auto controls = std::make_unique<LayeredControls>();
    if (source == nullptr) {
        return controls;
    }
    GObjectClass* klass = G_OBJECT_GET_CLASS(source);
    // An element with a string "device" property never gets PropertyControls, even if its node has
    // another prefix or cannot be opened; colour balance may still serve it.
    if (GParamSpec* dev = g_object_class_find_property(klass, "device");
        dev != nullptr && G_IS_PARAM_SPEC_STRING(dev)) {
        gchar* node = nullptr;
        g_object_get(source, "device", &node, nullptr);
        if (node != nullptr && g_str_has_prefix(node, "/dev/video")) {
            if (auto v4l2 = OpenV4l2Controls(node)) {
                controls->Add(std::move(v4l2));
            }
        }
        g_free(node);
    } else {
        // V4L2 sources expose huge placeholder ranges as properties; only
        // other elements are asked for theirs.
        controls->Add(std::make_unique<PropertyControls>(source));
    }
    // Added last, so it serves just the controls the layer before it does not know: when the
    // device node offers brightness, the channel of that name is not used.
    if (GST_IS_COLOR_BALANCE(source)) {
        controls->Add(std::make_unique<ColorBalanceControls>(source));
    }
    return controls;
}

}  // namespace visualizer
