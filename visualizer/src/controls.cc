#include "controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gst/video/colorbalance.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace visualizer {

namespace {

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

int Ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r != 0 && errno == EINTR);
    return r;
}

class V4l2Controls : public ControlAccess {
  public:
    explicit V4l2Controls(const std::string& node)
        : fd_(open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    bool Valid() const { return fd_.Valid(); }

    std::optional<ControlRange> Range(Control c) override {
        v4l2_queryctrl q{};
        q.id = V4l2Id(c);
        if (q.id == 0 || Ioctl(fd_.Get(), VIDIOC_QUERYCTRL, &q) != 0 ||
            (q.flags & V4L2_CTRL_FLAG_DISABLED) != 0) {
            return std::nullopt;
        }
        return ControlRange{q.minimum, q.maximum, q.default_value};
    }
    std::optional<long> Get(Control c) override {
        v4l2_control ctl{V4l2Id(c), 0};
        if (ctl.id == 0 || Ioctl(fd_.Get(), VIDIOC_G_CTRL, &ctl) != 0) {
            return std::nullopt;
        }
        return ctl.value;
    }
    bool Set(Control c, long value) override {
        v4l2_control ctl{V4l2Id(c), static_cast<int32_t>(value)};
        return ctl.id != 0 && Ioctl(fd_.Get(), VIDIOC_S_CTRL, &ctl) == 0;
    }

  private:
    platform::UniqueFd fd_;
};

// --- Integer properties of the element --------------------------------------

class PropertyControls : public ControlAccess {
  public:
    explicit PropertyControls(GstElement* element)
        : element_(GST_ELEMENT(gst_object_ref(element))) {}
    ~PropertyControls() override { gst_object_unref(element_); }

    std::optional<ControlRange> Range(Control c) override {
        GParamSpec* spec = Spec(c);
        if (spec == nullptr) {
            return std::nullopt;
        }
        auto* ispec = G_PARAM_SPEC_INT(spec);
        return ControlRange{ispec->minimum, ispec->maximum, ispec->default_value};
    }
    std::optional<long> Get(Control c) override {
        if (Spec(c) == nullptr) {
            return std::nullopt;
        }
        int value = 0;
        g_object_get(element_, PropertyName(c), &value, nullptr);
        return value;
    }
    bool Set(Control c, long value) override {
        GParamSpec* spec = Spec(c);
        if (spec == nullptr || (spec->flags & G_PARAM_WRITABLE) == 0) {
            return false;
        }
        auto* ispec = G_PARAM_SPEC_INT(spec);
        if (value < ispec->minimum || value > ispec->maximum) {
            return false;
        }
        g_object_set(element_, PropertyName(c), static_cast<int>(value), nullptr);
        return true;
    }

  private:
    GParamSpec* Spec(Control c) {
        GParamSpec* spec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element_), PropertyName(c));
        if (spec == nullptr || !G_IS_PARAM_SPEC_INT(spec) ||
            (spec->flags & G_PARAM_READABLE) == 0) {
            return nullptr;
        }
        return spec;
    }
    GstElement* element_;
};

// --- GStreamer colour balance -----------------------------------------------

class ColorBalanceControls : public ControlAccess {
  public:
    explicit ColorBalanceControls(GstElement* element)
        : element_(GST_ELEMENT(gst_object_ref(element))) {}
    ~ColorBalanceControls() override { gst_object_unref(element_); }

    std::optional<ControlRange> Range(Control c) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr) {
            return std::nullopt;
        }
        return ControlRange{ch->min_value, ch->max_value, (ch->min_value + ch->max_value) / 2};
    }
    std::optional<long> Get(Control c) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr) {
            return std::nullopt;
        }
        return gst_color_balance_get_value(GST_COLOR_BALANCE(element_), ch);
    }
    bool Set(Control c, long value) override {
        GstColorBalanceChannel* ch = Channel(c);
        if (ch == nullptr || value < ch->min_value || value > ch->max_value) {
            return false;
        }
        gst_color_balance_set_value(GST_COLOR_BALANCE(element_), ch, static_cast<gint>(value));
        return true;
    }

  private:
    GstColorBalanceChannel* Channel(Control c) {
        const char* want = PropertyName(c);
        const GList* channels = gst_color_balance_list_channels(GST_COLOR_BALANCE(element_));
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
    GstElement* element_;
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
    bool Set(Control c, long value) override {
        ControlAccess* layer = Owner(c);
        return layer != nullptr && layer->Set(c, value);
    }

  private:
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

std::unique_ptr<ControlAccess> MakeControls(GstElement* source) {
    auto controls = std::make_unique<LayeredControls>();
    if (source == nullptr) {
        return controls;
    }
    GObjectClass* klass = G_OBJECT_GET_CLASS(source);
    if (GParamSpec* dev = g_object_class_find_property(klass, "device");
        dev != nullptr && G_IS_PARAM_SPEC_STRING(dev)) {
        gchar* node = nullptr;
        g_object_get(source, "device", &node, nullptr);
        if (node != nullptr && g_str_has_prefix(node, "/dev/video")) {
            auto v4l2 = std::make_unique<V4l2Controls>(node);
            if (v4l2->Valid()) {
                controls->Add(std::move(v4l2));
            }
        }
        g_free(node);
    } else {
        // V4L2 sources expose huge placeholder ranges as properties; only
        // other elements are asked for theirs.
        controls->Add(std::make_unique<PropertyControls>(source));
    }
    if (GST_IS_COLOR_BALANCE(source)) {
        controls->Add(std::make_unique<ColorBalanceControls>(source));
    }
    return controls;
}

}  // namespace visualizer
