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
// saturation and hue change the picture. As on real cameras, zoom and focus
// move in steps of their own ("zoom-step" 10, "focus-step" 5), and focus and
// exposure have an automatic mode ("focus-auto", "exposure-auto", on at
// first) during which values set for them are ignored.
//
// Plugging in and out at run time, as with USB cameras:
//   TABULO_TEST_CAMERA_UNPLUG names a file; while it exists, the cameras it
//     lists (one display name a line; an empty file: every camera) are
//     unplugged: a running camera's next frame fails with a resource read
//     error, and a started provider (a device monitor) reports the device
//     removed, then added again (a new device object) once it is back.
//   TABULO_TEST_CAMERA_SPARE names a file; while it exists, a fourth camera
//     "Tabulo Spare Camera" (640x480) is plugged in.
// A started provider looks at both files every 50 ms.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "devices.h"

namespace {

// ---------------------------------------------------------------------------
// Controls

struct ControlSpec {
    const char* name;
    // Both bounds are inclusive and go into the property's spec, so GObject turns away a value
    // outside them before CameraSetProperty runs.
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
// Sizes the controls array and the block of property ids, so a new row in kControls gets its
// storage and its property without further changes. The row order matters: ApplyBalance and the
// two index constants below address rows by number.
constexpr int kControlCount = sizeof(kControls) / sizeof(kControls[0]);

// GObject reserves id 0, hence PROP_0. PROP_CONTROL_FIRST must stay last, because control i has
// the id PROP_CONTROL_FIRST + i: with the value 8 here, brightness is 8, focus is 8 + 5 = 13 and
// iris is 17.
enum {
    PROP_0,
    PROP_CAPS,
    PROP_PATTERN,
    PROP_DEVICE_NAME,
    PROP_ZOOM_STEP,
    PROP_FOCUS_STEP,
    PROP_FOCUS_AUTO,
    PROP_EXPOSURE_AUTO,
    PROP_CONTROL_FIRST
};
// The two steps are reported through read-only properties; the setter stores a zoom or focus value
// as it is given.
constexpr int kZoomStep = 10;
constexpr int kFocusStep = 5;
constexpr int kFocusControl = 5;     // index of "focus" in kControls
constexpr int kExposureControl = 6;  // index of "exposure" in kControls

// ---------------------------------------------------------------------------
// The plug switches

constexpr const char* kSpareCamera = "Tabulo Spare Camera";

// Tells whether the file named by an environment variable exists, and reads it into `content` if
// that is wanted. The variable and the file are looked at on every call, so a test can flip a
// switch while a pipeline runs. `content` is left untouched when the result is false.
bool FileExists(const char* variable, std::string* content = nullptr) {
    const char* path = std::getenv(variable);
    if (path == nullptr || !g_file_test(path, G_FILE_TEST_EXISTS)) {
        return false;
    }
    if (content != nullptr) {
        std::ifstream in(path);
        std::stringstream all;
        // An empty file inserts nothing and sets the fail bit on `all`, but str() still gives the
        // empty string, which Unplugged takes as every camera.
        all << in.rdbuf();
        *content = all.str();
    }
    return true;
}

// True while the camera called `name` is unplugged.
bool Unplugged(const std::string& name) {
    std::string listed;
    if (!FileExists("TABULO_TEST_CAMERA_UNPLUG", &listed)) {
        return false;
    }
    // The set holds white space and the digits 1 and 0, so a file with just "1" and a newline
    // counts as empty too.
    if (listed.find_first_not_of(" \t\r\n10") == std::string::npos) {
        return true;  // empty (or the old "1"): every camera
    }
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        // The whole line must equal the display name; a trailing space or carriage return makes it
        // a different name.
        if (line == name) {
            return true;
        }
    }
    return false;
}

// Only the presence of the file counts; its content is not read.
bool SparePlugged() {
    return FileExists("TABULO_TEST_CAMERA_SPARE");
}

// ---------------------------------------------------------------------------
// The camera element

struct TabuloTestCamera {
    // Must be the first member: GObject casts between this struct and its parent types by address.
    GstBin parent;
    // This and the next two point at children that the bin owns; no extra reference is held, so
    // they must not be unreferenced here.
    GstElement* source;
    GstElement* balance;
    GstElement* filter;
    // Indexed like kControls. The first four (brightness, contrast, saturation, hue) also drive
    // the picture through ApplyBalance.
    int controls[kControlCount];
    // Set once the unplug error has been posted, and not cleared afterwards, so an element reports
    // it at most once in its life.
    gboolean unplugged;
    // An owned copy, null until the property is set. Guarded by the object lock, because the
    // streaming thread reads it in UnplugProbe while another thread may replace it.
    gchar* device_name;
    gboolean focus_auto;
    gboolean exposure_auto;
};

struct TabuloTestCameraClass {
    GstBinClass parent_class;
};

GType tabulo_test_camera_get_type();
#define TABULO_TEST_CAMERA(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), tabulo_test_camera_get_type(), TabuloTestCamera))

// Also creates tabulo_test_camera_parent_class, which CameraFinalize needs to chain up, and
// expects the init and class_init functions below under exactly these names.
G_DEFINE_TYPE(TabuloTestCamera, tabulo_test_camera, GST_TYPE_BIN)

GstStaticPadTemplate camera_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

// Each default lands on videobalance's neutral value: brightness (128 - 128) / 128 = 0, contrast
// 50 / 50 = 1, saturation 100 / 100 = 1, hue 0. At the ends, brightness 0 gives -1 and 255 gives
// about 0.99, and hue -180 gives -1. The divisors must be doubles, since g_object_set takes its
// values as varargs and would misread an int passed for a double property.
void ApplyBalance(TabuloTestCamera* self) {
    // Map the camera's integer ranges onto videobalance's doubles.
    g_object_set(self->balance, "brightness", (self->controls[0] - 128) / 128.0, "contrast",
                 self->controls[1] / 50.0, "saturation", self->controls[2] / 100.0, "hue",
                 self->controls[3] / 180.0, nullptr);
}

// Runs on the streaming thread for each buffer that leaves videotestsrc. While the camera is
// listed as unplugged it swallows the buffer and answers with a flow error, which ends the stream
// as a vanished device would.
GstPadProbeReturn UnplugProbe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
    auto* self = TABULO_TEST_CAMERA(data);
    // The name is copied so that the lock is released before the file is read and before the error
    // is posted; posting a message uses the object lock itself.
    GST_OBJECT_LOCK(self);
    std::string name = self->device_name != nullptr ? self->device_name : "";
    GST_OBJECT_UNLOCK(self);
    if (!Unplugged(name)) {
        return GST_PAD_PROBE_OK;
    }
    if (!self->unplugged) {
        self->unplugged = TRUE;
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera was unplugged."),
                          ("test camera %s vanished", GST_OBJECT_NAME(self)));
    }
    // With HANDLED the pad returns this value to the source. Left unset it would be OK, and
    // videotestsrc would go on producing.
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_ERROR;
    // HANDLED also makes the probe responsible for the buffer: it is released here, and the
    // pointer is cleared so that nothing uses it afterwards.
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info)));
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    return GST_PAD_PROBE_HANDLED;
}

// Builds the chain source, balance, convert, filter inside the bin and shows the filter's output
// as the bin's own "src" pad. The converter stands before the filter so that the caps asked for,
// such as BGR, can be met whatever format comes out of the balance.
void tabulo_test_camera_init(TabuloTestCamera* self) {
    // The defaults in the property specs do not reach the instance by themselves, as the
    // properties are not construct properties, so they are copied here. The same goes for the two
    // automatic modes, which have TRUE in both places.
    for (int i = 0; i < kControlCount; ++i) {
        self->controls[i] = kControls[i].default_value;
    }
    self->unplugged = FALSE;
    self->device_name = nullptr;
    self->focus_auto = TRUE;
    self->exposure_auto = TRUE;
    self->source = gst_element_factory_make("videotestsrc", "pattern");
    self->balance = gst_element_factory_make("videobalance", "balance");
    GstElement* convert = gst_element_factory_make("videoconvert", "convert");
    self->filter = gst_element_factory_make("capsfilter", "caps");
    // Being live makes the source keep to the clock, and the speed shifts the picture by 4 pixels
    // a frame, so that successive frames differ.
    g_object_set(self->source, "is-live", TRUE, "pattern", 0 /* smpte */, "horizontal-speed", 4,
                 nullptr);
    // The bin takes over the floating references. The children must be added before they are
    // linked, because linking needs them to share a parent.
    gst_bin_add_many(GST_BIN(self), self->source, self->balance, convert, self->filter, nullptr);
    gst_element_link_many(self->source, self->balance, convert, self->filter, nullptr);
    ApplyBalance(self);

    GstPad* source_pad = gst_element_get_static_pad(self->source, "src");
    // No reference to self is taken for the probe: the pad belongs to a child of self, so a
    // reference would form a cycle that keeps the camera alive.
    gst_pad_add_probe(source_pad, GST_PAD_PROBE_TYPE_BUFFER, UnplugProbe, self, nullptr);
    gst_object_unref(source_pad);

    GstPad* target = gst_element_get_static_pad(self->filter, "src");
    GstPad* ghost = gst_ghost_pad_new_from_template(
        "src", target, gst_static_pad_template_get(&camera_src_template));
    // The ghost pad holds its target itself, so the reference from gst_element_get_static_pad is
    // dropped. The ghost is handed to the element in the next step.
    gst_object_unref(target);
    gst_element_add_pad(GST_ELEMENT(self), ghost);
}

void CameraSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = TABULO_TEST_CAMERA(object);
    if (id == PROP_CAPS) {
        // Caps and pattern are not kept in this struct. They live in the child elements, and
        // CameraGetProperty reads them back from there.
        g_object_set(self->filter, "caps", gst_value_get_caps(value), nullptr);
    } else if (id == PROP_PATTERN) {
        g_object_set(self->source, "pattern", g_value_get_int(value), nullptr);
    } else if (id == PROP_DEVICE_NAME) {
        GST_OBJECT_LOCK(self);
        g_free(self->device_name);
        self->device_name = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
    } else if (id == PROP_FOCUS_AUTO || id == PROP_EXPOSURE_AUTO) {
        GST_OBJECT_LOCK(self);
        (id == PROP_FOCUS_AUTO ? self->focus_auto : self->exposure_auto) =
            g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
    } else if (id >= PROP_CONTROL_FIRST && id < PROP_CONTROL_FIRST + kControlCount) {
        // For example, id 13 gives 13 - 8 = 5, the index of focus.
        const int control = int(id - PROP_CONTROL_FIRST);
        GST_OBJECT_LOCK(self);
        // In automatic mode the camera sets focus and exposure itself.
        const bool automatic = (control == kFocusControl && self->focus_auto) ||
                               (control == kExposureControl && self->exposure_auto);
        // A value set in automatic mode is dropped without a warning, and the stored one stays:
        // exposure set to -3 while "exposure-auto" is on still reads -6. A caller has to switch
        // the mode off first, also within a single g_object_set call, which applies its properties
        // in order.
        if (!automatic) {
            self->controls[control] = g_value_get_int(value);
        }
        GST_OBJECT_UNLOCK(self);
        // Only the first four controls change the picture. The lock is released by now, so the
        // child element is not called with it held.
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
        // g_object_get returns a reference of our own and gst_value_set_caps takes another for the
        // value, so ours is released below.
        g_object_get(self->filter, "caps", &caps, nullptr);
        gst_value_set_caps(value, caps);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
    } else if (id == PROP_PATTERN) {
        int pattern = 0;
        g_object_get(self->source, "pattern", &pattern, nullptr);
        g_value_set_int(value, pattern);
    } else if (id == PROP_DEVICE_NAME) {
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->device_name);
        GST_OBJECT_UNLOCK(self);
    } else if (id == PROP_ZOOM_STEP || id == PROP_FOCUS_STEP) {
        // Constants, so no lock is needed. The setter has no branch for them because both
        // properties are installed as readable only.
        g_value_set_int(value, id == PROP_ZOOM_STEP ? kZoomStep : kFocusStep);
    } else if (id == PROP_FOCUS_AUTO || id == PROP_EXPOSURE_AUTO) {
        GST_OBJECT_LOCK(self);
        g_value_set_boolean(value, id == PROP_FOCUS_AUTO ? self->focus_auto : self->exposure_auto);
        GST_OBJECT_UNLOCK(self);
    } else if (id >= PROP_CONTROL_FIRST && id < PROP_CONTROL_FIRST + kControlCount) {
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->controls[id - PROP_CONTROL_FIRST]);
        GST_OBJECT_UNLOCK(self);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// Only the name is freed here; the children go with the bin when the parent class finalizes, which
// must come last.
void CameraFinalize(GObject* object) {
    g_free(TABULO_TEST_CAMERA(object)->device_name);
    G_OBJECT_CLASS(tabulo_test_camera_parent_class)->finalize(object);
}

void tabulo_test_camera_class_init(TabuloTestCameraClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = CameraSetProperty;
    object_class->get_property = CameraGetProperty;
    object_class->finalize = CameraFinalize;
    g_object_class_install_property(
        object_class, PROP_DEVICE_NAME,
        g_param_spec_string("device-name", "Device name", "The device the camera stands for",
                            nullptr, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    for (auto [id, name, step] : {std::tuple{PROP_ZOOM_STEP, "zoom-step", kZoomStep},
                                  std::tuple{PROP_FOCUS_STEP, "focus-step", kFocusStep}}) {
        g_object_class_install_property(
            object_class, id,
            g_param_spec_int(name, name, "the control's step", 1, 100, step,
                             GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    }
    for (auto [id, name] : {std::pair{PROP_FOCUS_AUTO, "focus-auto"},
                            std::pair{PROP_EXPOSURE_AUTO, "exposure-auto"}}) {
        g_object_class_install_property(
            object_class, id,
            g_param_spec_boolean(name, name, "the control's automatic mode", TRUE,
                                 GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    }
    g_object_class_install_property(
        object_class, PROP_CAPS,
        g_param_spec_boxed("caps", "Caps", "The formats the camera offers", GST_TYPE_CAPS,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object_class, PROP_PATTERN,
        g_param_spec_int("pattern", "Pattern", "videotestsrc pattern number", 0, 25, 0,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    // Gives control i the id that the setter and getter turn back into an index.
    // G_PARAM_STATIC_STRINGS means the names are not copied, so they must outlive the type, as the
    // literals in kControls do.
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
    // Chooses what DeviceCreateElement makes: a camera when true, otherwise a microphone.
    gboolean is_camera;
    // The videotestsrc pattern number that tells one camera's picture from another's. Not used for
    // the microphone.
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

// Makes a new element on each call, so one device can be opened several times. The camera branch
// passes on the device's caps, pattern and display name. The name matters most, as UnplugProbe
// compares it with the lines of the unplug file.
GstElement* DeviceCreateElement(GstDevice* device, const gchar* name) {
    auto* self = TABULO_TEST_DEVICE(device);
    if (self->is_camera) {
        GstElement* camera = gst_element_factory_make("tabulotestcamera", name);
        if (camera != nullptr) {
            // Both getters return something the caller owns, and g_object_set makes the element
            // take its own hold of it, so both are released afterwards.
            GstCaps* caps = gst_device_get_caps(device);
            gchar* name = gst_device_get_display_name(device);
            g_object_set(camera, "caps", caps, "pattern", self->pattern, "device-name", name,
                         nullptr);
            g_free(name);
            gst_caps_unref(caps);
        }
        return camera;
    }
    // Looked up by name at run time, so this code needs nothing from the microphone's source. The
    // tone below is used only when the factory does not exist, not when creating the element
    // fails.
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

// `sizes` is a complete caps string, such as "video/x-raw, format=(string)YUY2, width=(int)640,
// height=(int)480, framerate=(fraction)[ 1/1, 30/1 ]". The device returned has a floating
// reference, which whoever keeps it has to sink.
GstDevice* MakeCamera(const char* name, int pattern, const char* sizes) {
    GstCaps* caps = gst_caps_from_string(sizes);
    GstStructure* props = gst_structure_new("tabulo-test-camera-properties", "device.api",
                                            G_TYPE_STRING, "tabulo-test", nullptr);
    // GstDevice accepts these four properties only at construction, so they cannot be set later.
    // The object takes its own hold of the caps and the structure, and the local ones are released
    // below.
    auto* device = static_cast<TabuloTestDevice*>(
        g_object_new(tabulo_test_device_get_type(), "display-name", name, "device-class",
                     "Video/Source", "caps", caps, "properties", props, nullptr));
    // Plain fields rather than properties, so they are filled in before the device is handed to
    // anyone.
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

// The devices plugged in now, in the provider's order.
GList* BuildDevices() {
    auto raw = [](const char* format, int width, int height) {
        return g_strdup_printf("video/x-raw, format=(string)%s, width=(int)%d, height=(int)%d, %s",
                               format, width, height, kRate);
    };
    // Joins the parts into one caps string with "; " between them, and frees them. Two parts give
    // "A; B", and their order is kept as the camera's order of preference. The caller frees the
    // result.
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
    struct Camera {
        const char* name;
        int pattern;
        gchar* caps;
    };
    // The caps strings are built for all the cameras, plugged in or not, which is why the loop
    // frees each of them outside the `present` test.
    Camera cameras[] = {
        {"Tabulo Test Camera", 0,
         join({raw("YUY2", 640, 480), raw("YUY2", 1280, 720), raw("YUY2", 320, 240),
               raw("BGR", 640, 480), raw("I420", 1024, 768)})},
        {"Tabulo Virtual Camera", 18, join({raw("YUY2", 640, 480)})},
        {"Tabulo Document Camera", 1, join({raw("YUY2", 800, 600), raw("YUY2", 640, 480)})},
        {kSpareCamera, 13, join({raw("YUY2", 640, 480)})},
    };
    GList* devices = nullptr;
    for (Camera& camera : cameras) {
        // The spare camera is listed by its own switch alone; the others are listed unless the
        // unplug file names them.
        const bool present =
            std::strcmp(camera.name, kSpareCamera) == 0 ? SparePlugged() : !Unplugged(camera.name);
        if (present) {
            devices = g_list_append(devices, MakeCamera(camera.name, camera.pattern, camera.caps));
        }
        g_free(camera.caps);
    }
    // The microphone follows no plug switch and is always the last device.
    devices = g_list_append(devices, MakeMicrophone());
    return devices;
}

// ---------------------------------------------------------------------------
// The provider

// While started (a device monitor runs), a thread looks at the plug
// switches and adds and removes devices as they change. The watcher keeps
// the devices it added (the provider's own list may not be read while it
// starts).
struct Watcher {
    // Atomic because ProviderStop sets it from another thread while the watcher's loop reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
    // The key is the display name, so names must be unique among the devices: a second one with
    // the same name would not be added.
    std::map<std::string, GstDevice*> added;  // one reference each
};

struct TabuloTestDeviceProvider {
    GstDeviceProvider parent;
    // Owned by the provider: created in ProviderStart, deleted in ProviderStop, and null in
    // between runs.
    Watcher* watcher;
};

struct TabuloTestDeviceProviderClass {
    GstDeviceProviderClass parent_class;
};

GType tabulo_test_device_provider_get_type();

G_DEFINE_TYPE(TabuloTestDeviceProvider, tabulo_test_device_provider, GST_TYPE_DEVICE_PROVIDER)

void tabulo_test_device_provider_init(TabuloTestDeviceProvider* self) {
    self->watcher = nullptr;
}

// Answers a one-time listing with fresh device objects, independent of those a running watcher has
// added.
GList* ProviderProbe(GstDeviceProvider* /*provider*/) {
    return BuildDevices();
}

std::string NameOf(GstDevice* device) {
    gchar* name = gst_device_get_display_name(device);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

// Brings the provider's devices in line with what is plugged in now.
void Resync(GstDeviceProvider* provider, Watcher* watcher) {
    // Builds a full set of new devices on every pass, but uses them only for their names unless a
    // name is new. A camera unplugged and put back between two passes is therefore not noticed.
    GList* now = BuildDevices();
    std::set<std::string> wanted;
    for (GList* l = now; l != nullptr; l = l->next) {
        wanted.insert(NameOf(GST_DEVICE(l->data)));
    }
    for (auto it = watcher->added.begin(); it != watcher->added.end();) {
        if (wanted.count(it->first) == 0) {
            // The provider is told first, while the map's reference still keeps the device alive,
            // and erase then returns the next valid iterator.
            gst_device_provider_device_remove(provider, it->second);
            gst_object_unref(it->second);
            it = watcher->added.erase(it);
        } else {
            ++it;
        }
    }
    for (GList* l = now; l != nullptr; l = l->next) {
        GstDevice* device = GST_DEVICE(l->data);
        const std::string name = NameOf(device);
        if (watcher->added.count(name) == 0) {
            // Sinking the floating reference makes it the map's own, so the device stays valid
            // here whatever the provider does with its hold.
            gst_object_ref_sink(device);
            gst_device_provider_device_add(provider, device);
            watcher->added[name] = device;
        } else {
            // Already known by name: the new object is not needed, so its floating reference is
            // sunk and dropped, which frees it. The device added earlier stays in use.
            gst_object_unref(gst_object_ref_sink(device));
        }
    }
    // Frees only the list's nodes; each device has been kept or released in the loop above.
    g_list_free(now);
}

gboolean ProviderStart(GstDeviceProvider* provider) {
    auto* self = reinterpret_cast<TabuloTestDeviceProvider*>(provider);
    auto* watcher = new Watcher;
    self->watcher = watcher;
    // The first pass runs on the caller's thread before the watcher thread exists. The devices are
    // thus in place when start returns, and the map is used by one thread at a time without a
    // lock.
    Resync(provider, watcher);
    watcher->thread = std::thread([provider, watcher] {
        while (!watcher->stop.load()) {
            // Sleeping before the pass avoids repeating at once the one just made. It also means
            // that stopping may wait about 50 ms for the loop to see the flag.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Resync(provider, watcher);
        }
    });
    return TRUE;
}

void ProviderStop(GstDeviceProvider* provider) {
    auto* self = reinterpret_cast<TabuloTestDeviceProvider*>(provider);
    if (Watcher* watcher = self->watcher) {
        watcher->stop.store(true);
        // The thread uses the map, the watcher and the provider, so it must have ended before any
        // of them is released. Only after that are the map's references dropped.
        watcher->thread.join();
        for (auto& [name, device] : watcher->added) {
            gst_object_unref(device);
        }
        delete watcher;
        self->watcher = nullptr;
    }
}

void tabulo_test_device_provider_class_init(TabuloTestDeviceProviderClass* klass) {
    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = ProviderProbe;
    provider_class->start = ProviderStart;
    provider_class->stop = ProviderStop;
    gst_device_provider_class_set_static_metadata(provider_class, "Tabulo test devices",
                                                  "Source/Video/Audio",
                                                  "Test cameras and a test microphone", "tabulo");
}

}  // namespace

// Rank NONE keeps automatic source selection from picking the camera, which is meant to be made by
// name or through its device. The provider needs a rank above NONE, as a device monitor passes
// over providers without one. If the element fails to register, the provider is not tried.
gboolean tabulo_test_register_video(GstPlugin* plugin) {
    return gst_element_register(plugin, "tabulotestcamera", GST_RANK_NONE,
                                tabulo_test_camera_get_type()) &&
           gst_device_provider_register(plugin, "tabulotestdeviceprovider", GST_RANK_PRIMARY,
                                        tabulo_test_device_provider_get_type());
}
