// Test cameras and their device provider.
//
// The provider "tabulotestdeviceprovider" offers, in this order:
//   "Tabulo Test Camera"      Video/Source  640x480 (YUY2), 1280x720, 320x240,
//                                           640x480 again (BGR), 1024x768
//   "Tabulo Virtual Camera"   Video/Source  640x480
//   "Tabulo Document Camera"  Video/Source  800x600, 640x480
//   "Tabulo Test Microphone"  Audio/Source  the element "tabulotestmic" when
//                                           that factory exists, else a live tone
//
// A camera is the element "tabulotestcamera": a live, moving SMPTE test pattern
// (videotestsrc with a horizontal speed) through a colour balance, restricted
// to the device's caps. Its controls are integer properties with fixed ranges
// (see kControls), as a V4L2 camera reports them; brightness, contrast,
// saturation and hue change the picture.
//
// A camera vanishes (as an unplugged USB camera does) when the file named by
// the environment variable TABULO_TEST_CAMERA_UNPLUG exists: its next frame
// fails with a resource read error.
#include <gst/gst.h>

#include <cstdlib>
#include <initializer_list>

#include "devices.h"

namespace {

// ---------------------------------------------------------------------------
// Controls

struct ControlSpec {
    const char* name;
    int minimum;
    int maximum;
    int default_value;
};

// Ranges the tests rely on; keep in step with the tests of the camera library.
constexpr ControlSpec kControls[] = {
    {"brightness", 0, 255, 128}, {"contrast", 0, 100, 50}, {"saturation", 0, 200, 100},
    {"hue", -180, 180, 0},       {"zoom", 100, 400, 100},  {"focus", 0, 250, 0},
    {"exposure", -13, -1, -6},   {"pan", -10, 10, 0},      {"tilt", -10, 10, 0},
    {"iris", 0, 10, 5},
};
constexpr int kControlCount = sizeof(kControls) / sizeof(kControls[0]);

enum { PROP_0, PROP_CAPS, PROP_PATTERN, PROP_CONTROL_FIRST };

// ---------------------------------------------------------------------------
// The camera element

struct TabuloTestCamera {
    GstBin parent;
    GstElement* source;
    GstElement* balance;
    GstElement* filter;
    int controls[kControlCount];
    gboolean unplugged;
};

struct TabuloTestCameraClass {
    GstBinClass parent_class;
};

GType tabulo_test_camera_get_type();
#define TABULO_TEST_CAMERA(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), tabulo_test_camera_get_type(), TabuloTestCamera))

G_DEFINE_TYPE(TabuloTestCamera, tabulo_test_camera, GST_TYPE_BIN)

GstStaticPadTemplate camera_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

void ApplyBalance(TabuloTestCamera* self) {
    // Map the camera's integer ranges onto videobalance's doubles.
    g_object_set(self->balance, "brightness", (self->controls[0] - 128) / 128.0, "contrast",
                 self->controls[1] / 50.0, "saturation", self->controls[2] / 100.0, "hue",
                 self->controls[3] / 180.0, nullptr);
}

GstPadProbeReturn UnplugProbe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto* self = TABULO_TEST_CAMERA(data);
    const char* flag = std::getenv("TABULO_TEST_CAMERA_UNPLUG");
    if (flag == nullptr || !g_file_test(flag, G_FILE_TEST_EXISTS)) {
        return GST_PAD_PROBE_OK;
    }
    if (!self->unplugged) {
        self->unplugged = TRUE;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera was unplugged."),
                          ("test camera %s vanished", GST_OBJECT_NAME(self)));
    }
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info)));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    return GST_PAD_PROBE_HANDLED;
}

void tabulo_test_camera_init(TabuloTestCamera* self) {
    for (int i = 0; i < kControlCount; ++i) {
        self->controls[i] = kControls[i].default_value;
    }
    self->unplugged = FALSE;
    self->source = gst_element_factory_make("videotestsrc", "pattern");
    self->balance = gst_element_factory_make("videobalance", "balance");
    GstElement* convert = gst_element_factory_make("videoconvert", "convert");
    self->filter = gst_element_factory_make("capsfilter", "caps");
    g_object_set(self->source, "is-live", TRUE, "pattern", 0 /* smpte */, "horizontal-speed", 4,
                 nullptr);
    gst_bin_add_many(GST_BIN(self), self->source, self->balance, convert, self->filter, nullptr);
    gst_element_link_many(self->source, self->balance, convert, self->filter, nullptr);
    ApplyBalance(self);

    GstPad* source_pad = gst_element_get_static_pad(self->source, "src");
    gst_pad_add_probe(source_pad, GST_PAD_PROBE_TYPE_BUFFER, UnplugProbe, self, nullptr);
    gst_object_unref(source_pad);

    GstPad* target = gst_element_get_static_pad(self->filter, "src");
    GstPad* ghost = gst_ghost_pad_new_from_template(
        "src", target, gst_static_pad_template_get(&camera_src_template));
    gst_object_unref(target);
    gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void CameraSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = TABULO_TEST_CAMERA(object);
    if (id == PROP_CAPS) {
        g_object_set(self->filter, "caps", gst_value_get_caps(value), nullptr);
    } else if (id == PROP_PATTERN) {
        g_object_set(self->source, "pattern", g_value_get_int(value), nullptr);
    } else if (id >= PROP_CONTROL_FIRST && id < PROP_CONTROL_FIRST + kControlCount) {
        GST_OBJECT_LOCK(self);
        self->controls[id - PROP_CONTROL_FIRST] = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        if (id - PROP_CONTROL_FIRST < 4) {
            ApplyBalance(self);
        }
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void CameraGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = TABULO_TEST_CAMERA(object);
    if (id == PROP_CAPS) {
        GstCaps* caps = nullptr;
        g_object_get(self->filter, "caps", &caps, nullptr);
        gst_value_set_caps(value, caps);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
    } else if (id == PROP_PATTERN) {
        int pattern = 0;
        g_object_get(self->source, "pattern", &pattern, nullptr);
        g_value_set_int(value, pattern);
    } else if (id >= PROP_CONTROL_FIRST && id < PROP_CONTROL_FIRST + kControlCount) {
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->controls[id - PROP_CONTROL_FIRST]);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void tabulo_test_camera_class_init(TabuloTestCameraClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = CameraSetProperty;
    object_class->get_property = CameraGetProperty;
    g_object_class_install_property(
        object_class, PROP_CAPS,
        g_param_spec_boxed("caps", "Caps", "The formats the camera offers", GST_TYPE_CAPS,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object_class, PROP_PATTERN,
        g_param_spec_int("pattern", "Pattern", "videotestsrc pattern number", 0, 25, 0,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    for (int i = 0; i < kControlCount; ++i) {
        const ControlSpec& c = kControls[i];
        g_object_class_install_property(
            object_class, PROP_CONTROL_FIRST + i,
            g_param_spec_int(c.name, c.name, "camera control", c.minimum, c.maximum,
                             c.default_value,
                             GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    }
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element_class, &camera_src_template);
    gst_element_class_set_static_metadata(element_class, "Tabulo test camera", "Source/Video",
                                          "A live moving test pattern with camera controls",
                                          "tabulo");
}

// ---------------------------------------------------------------------------
// Devices

struct TabuloTestDevice {
    GstDevice parent;
    gboolean is_camera;
    int pattern;
};

struct TabuloTestDeviceClass {
    GstDeviceClass parent_class;
};

GType tabulo_test_device_get_type();
#define TABULO_TEST_DEVICE(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), tabulo_test_device_get_type(), TabuloTestDevice))

G_DEFINE_TYPE(TabuloTestDevice, tabulo_test_device, GST_TYPE_DEVICE)

void tabulo_test_device_init(TabuloTestDevice* self) {
    self->is_camera = TRUE;
    self->pattern = 0;
}

GstElement* DeviceCreateElement(GstDevice* device, const gchar* name) {
    auto* self = TABULO_TEST_DEVICE(device);
    if (self->is_camera) {
        GstElement* camera = gst_element_factory_make("tabulotestcamera", name);
        if (camera != nullptr) {
            GstCaps* caps = gst_device_get_caps(device);
            g_object_set(camera, "caps", caps, "pattern", self->pattern, nullptr);
            gst_caps_unref(caps);
        }
        return camera;
    }
    if (GstElementFactory* mic = gst_element_factory_find("tabulotestmic")) {
        GstElement* element = gst_element_factory_create(mic, name);
        gst_object_unref(mic);
        return element;
    }
    GstElement* tone = gst_element_factory_make("audiotestsrc", name);
    if (tone != nullptr) {
        g_object_set(tone, "is-live", TRUE, "freq", 440.0, "volume", 0.3, nullptr);
    }
    return tone;
}

void tabulo_test_device_class_init(TabuloTestDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = DeviceCreateElement;
}

constexpr const char* kRate = "framerate=(fraction)[ 1/1, 30/1 ]";

GstDevice* MakeCamera(const char* name, int pattern, const char* sizes) {
    GstCaps* caps = gst_caps_from_string(sizes);
    GstStructure* props = gst_structure_new("tabulo-test-camera-properties", "device.api",
                                            G_TYPE_STRING, "tabulo-test", nullptr);
    auto* device = static_cast<TabuloTestDevice*>(
        g_object_new(tabulo_test_device_get_type(), "display-name", name, "device-class",
                     "Video/Source", "caps", caps, "properties", props, nullptr));
    device->is_camera = TRUE;
    device->pattern = pattern;
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(device);
}

GstDevice* MakeMicrophone() {
    GstCaps* caps = gst_caps_from_string("audio/x-raw");
    GstStructure* props = gst_structure_new("tabulo-test-microphone-properties", "device.api",
                                            G_TYPE_STRING, "tabulo-test", nullptr);
    auto* device = static_cast<TabuloTestDevice*>(
        g_object_new(tabulo_test_device_get_type(), "display-name", "Tabulo Test Microphone",
                     "device-class", "Audio/Source", "caps", caps, "properties", props, nullptr));
    device->is_camera = FALSE;
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(device);
}

GList* BuildDevices() {
    auto raw = [](const char* format, int width, int height) {
        return g_strdup_printf("video/x-raw, format=(string)%s, width=(int)%d, height=(int)%d, %s",
                               format, width, height, kRate);
    };
    auto join = [](std::initializer_list<gchar*> parts) {
        GString* all = g_string_new(nullptr);
        for (gchar* part : parts) {
            if (all->len > 0) {
                g_string_append(all, "; ");
            }
            g_string_append(all, part);
            g_free(part);
        }
        return g_string_free(all, FALSE);
    };
    gchar* test_caps = join({raw("YUY2", 640, 480), raw("YUY2", 1280, 720), raw("YUY2", 320, 240),
                             raw("BGR", 640, 480), raw("I420", 1024, 768)});
    gchar* virtual_caps = join({raw("YUY2", 640, 480)});
    gchar* document_caps = join({raw("YUY2", 800, 600), raw("YUY2", 640, 480)});
    GList* devices = nullptr;
    devices = g_list_append(devices, MakeCamera("Tabulo Test Camera", 0, test_caps));
    devices = g_list_append(devices, MakeCamera("Tabulo Virtual Camera", 18, virtual_caps));
    devices = g_list_append(devices, MakeCamera("Tabulo Document Camera", 1, document_caps));
    devices = g_list_append(devices, MakeMicrophone());
    g_free(test_caps);
    g_free(virtual_caps);
    g_free(document_caps);
    return devices;
}

// ---------------------------------------------------------------------------
// The provider

struct TabuloTestDeviceProvider {
    GstDeviceProvider parent;
};

struct TabuloTestDeviceProviderClass {
    GstDeviceProviderClass parent_class;
};

GType tabulo_test_device_provider_get_type();

G_DEFINE_TYPE(TabuloTestDeviceProvider, tabulo_test_device_provider, GST_TYPE_DEVICE_PROVIDER)

void tabulo_test_device_provider_init(TabuloTestDeviceProvider* /*self*/) {}

GList* ProviderProbe(GstDeviceProvider* /*provider*/) {
    return BuildDevices();
}

void tabulo_test_device_provider_class_init(TabuloTestDeviceProviderClass* klass) {
    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = ProviderProbe;
    gst_device_provider_class_set_static_metadata(provider_class, "Tabulo test devices",
                                                  "Source/Video/Audio",
                                                  "Test cameras and a test microphone", "tabulo");
}

}  // namespace

gboolean tabulo_test_register_video(GstPlugin* plugin) {
    return gst_element_register(plugin, "tabulotestcamera", GST_RANK_NONE,
                                tabulo_test_camera_get_type()) &&
           gst_device_provider_register(plugin, "tabulotestdeviceprovider", GST_RANK_PRIMARY,
                                        tabulo_test_device_provider_get_type());
}
