// The recording audio sink `tabulotestsink`: stands in for a sound card.
//
// It is an audio sink of a rank above PRIMARY, so autoaudiosink picks it
// before any real sink. It syncs to the clock like a device (a buffer is
// written when its time comes; in PAUSED it holds the buffer it has), unless
// TABULO_TEST_SINK_SYNC is "0": then it takes every buffer as it comes, so
// that a benchmark measures the work of a pipeline rather than its pace.
// TABULO_TEST_SINK_RATE limits it to one sample rate, as a device that must
// be fed at its own rate. It writes what it receives to the file named by
// its `location` property, else by the environment variable
// TABULO_TEST_SINK_FILE:
//
//   format "wav" (default)  a WAV file whose header is brought up to date
//                           after every buffer, so a reader can open it at
//                           any moment while the pipeline runs;
//   format "raw"            the bare samples, with the caps they came in
//                           written to "<location>.caps".
//
// The file is opened when the element goes to READY (as a device is), so a
// location that cannot be written makes autoaudiosink pass over this sink.
// It is truncated when the element opens it, and kept across READY, so one
// file records everything one pipeline played.
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices.h"

namespace {

struct TabuloTestSink {
    GstBaseSink parent;
    gchar* location;
    gchar* format;  // "wav" or "raw"
    int fd;         // -1 when closed
    GstAudioInfo info;
    bool have_info;
    uint64_t data_bytes;
};

struct TabuloTestSinkClass {
    GstBaseSinkClass parent_class;
};

enum { PROP_0, PROP_LOCATION, PROP_FORMAT };

GType tabulo_test_sink_get_type();
#define TABULO_TEST_SINK(obj) (reinterpret_cast<TabuloTestSink*>(obj))

G_DEFINE_TYPE(TabuloTestSink, tabulo_test_sink, GST_TYPE_BASE_SINK)

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, S32LE, F32LE, U8 }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, 8 ]"));

void PutLe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

bool IsWav(TabuloTestSink* self) {
    return self->format == nullptr || std::strcmp(self->format, "raw") != 0;
}

// The size of the header in front of the samples.
uint64_t HeaderBytes(TabuloTestSink* self) {
    return IsWav(self) ? 44 : 0;
}

// Writes exactly `size` bytes at `offset`; false on a write error.
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes (or rewrites) the 44-byte header for the current format and size.
void WriteWavHeader(TabuloTestSink* self) {
    if (self->fd < 0) {
        return;
    }
    unsigned char h[44] = {};
    int channels = self->have_info ? GST_AUDIO_INFO_CHANNELS(&self->info) : 1;
    int rate = self->have_info ? GST_AUDIO_INFO_RATE(&self->info) : 8000;
    int width = self->have_info ? GST_AUDIO_INFO_WIDTH(&self->info) : 16;
    bool is_float = self->have_info && GST_AUDIO_INFO_IS_FLOAT(&self->info);
    uint32_t data = static_cast<uint32_t>(self->data_bytes);
    std::memcpy(h, "RIFF", 4);
    PutLe32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, is_float ? 3 : 1);
    PutLe16(h + 22, static_cast<uint16_t>(channels));
    PutLe32(h + 24, static_cast<uint32_t>(rate));
    PutLe32(h + 28, static_cast<uint32_t>(rate * channels * width / 8));
    PutLe16(h + 32, static_cast<uint16_t>(channels * width / 8));
    PutLe16(h + 34, static_cast<uint16_t>(width));
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, data);
    WriteAt(self->fd, h, sizeof h, 0);
}

const char* TargetPath(TabuloTestSink* self) {
    if (self->location != nullptr && self->location[0] != '\0') {
        return self->location;
    }
    const char* env = std::getenv("TABULO_TEST_SINK_FILE");
    return env != nullptr && env[0] != '\0' ? env : nullptr;
}

bool OpenFile(TabuloTestSink* self) {
    const char* path = TargetPath(self);
    if (path == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No file to record into"),
                          ("set location or TABULO_TEST_SINK_FILE"));
        return false;
    }
    self->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (self->fd < 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("Cannot open %s", path), (nullptr));
        return false;
    }
    self->data_bytes = 0;
    if (IsWav(self)) {
        WriteWavHeader(self);
    }
    return true;
}

void CloseFile(TabuloTestSink* self) {
    if (self->fd >= 0) {
        close(self->fd);
        self->fd = -1;
    }
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    auto* self = TABULO_TEST_SINK(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        if (!OpenFile(self)) {
            return GST_STATE_CHANGE_FAILURE;
        }
        // Read here rather than when the element is made: autoaudiosink sets
        // its own "sync" on the sink it chooses before opening it.
        const char* sync = std::getenv("TABULO_TEST_SINK_SYNC");
        if (sync != nullptr && std::strcmp(sync, "0") == 0) {
            gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
        }
    }
    GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tabulo_test_sink_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        CloseFile(self);
    }
    return ret;
}

// The formats the sink takes: all of its template's, or only the sample
// rate in TABULO_TEST_SINK_RATE when that is set (as a device that plays one
// rate only), read when the formats are agreed.
GstCaps* GetCaps(GstBaseSink* sink, GstCaps* filter) {
    GstCaps* caps = gst_pad_get_pad_template_caps(GST_BASE_SINK_PAD(sink));
    const char* rate_text = std::getenv("TABULO_TEST_SINK_RATE");
    int rate = rate_text != nullptr ? std::atoi(rate_text) : 0;
    if (rate > 0) {
        caps = gst_caps_make_writable(caps);
        gst_caps_set_simple(caps, "rate", G_TYPE_INT, rate, nullptr);
    }
    if (filter != nullptr) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

gboolean SetCaps(GstBaseSink* sink, GstCaps* caps) {
    auto* self = TABULO_TEST_SINK(sink);
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps)) {
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    self->info = info;
    self->have_info = true;
    GST_OBJECT_UNLOCK(self);
    if (IsWav(self)) {
        WriteWavHeader(self);
    } else if (const char* path = TargetPath(self)) {
        std::string caps_path = std::string(path) + ".caps";
        if (FILE* f = std::fopen(caps_path.c_str(), "w")) {
            gchar* text = gst_caps_to_string(caps);
            std::fprintf(f, "%s\n", text);
            g_free(text);
            std::fclose(f);
        }
    }
    return TRUE;
}

GstFlowReturn Render(GstBaseSink* sink, GstBuffer* buffer) {
    auto* self = TABULO_TEST_SINK(sink);
    if (self->fd < 0) {
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return GST_FLOW_ERROR;
    }
    // Straight to the file (no stdio buffer), so a reader sees every sample
    // rendered so far.
    bool ok = WriteAt(self->fd, map.data, map.size, HeaderBytes(self) + self->data_bytes);
    gst_buffer_unmap(buffer, &map);
    if (ok) {
        self->data_bytes += map.size;
    }
    if (IsWav(self)) {
        WriteWavHeader(self);
    }
    return ok ? GST_FLOW_OK : GST_FLOW_ERROR;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = TABULO_TEST_SINK(object);
    switch (id) {
        case PROP_LOCATION:
            g_free(self->location);
            self->location = g_value_dup_string(value);
            break;
        case PROP_FORMAT:
            g_free(self->format);
            self->format = g_value_dup_string(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = TABULO_TEST_SINK(object);
    switch (id) {
        case PROP_LOCATION:
            g_value_set_string(value, self->location);
            break;
        case PROP_FORMAT:
            g_value_set_string(value, self->format);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void Finalize(GObject* object) {
    auto* self = TABULO_TEST_SINK(object);
    CloseFile(self);
    g_free(self->location);
    g_free(self->format);
    G_OBJECT_CLASS(tabulo_test_sink_parent_class)->finalize(object);
}

void tabulo_test_sink_class_init(TabuloTestSinkClass* klass) {
    auto* gobject_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* sink_class = GST_BASE_SINK_CLASS(klass);
    gobject_class->set_property = SetProperty;
    gobject_class->get_property = GetProperty;
    gobject_class->finalize = Finalize;
    g_object_class_install_property(
        gobject_class, PROP_LOCATION,
        g_param_spec_string("location", "Location",
                            "File to record into (else TABULO_TEST_SINK_FILE)", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_FORMAT,
        g_param_spec_string("format", "Format", "\"wav\" or \"raw\"", "wav",
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(element_class, "Tabulo test audio sink", "Sink/Audio",
                                          "Records the audio it receives into a file", "tabulo");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    element_class->change_state = ChangeState;
    sink_class->get_caps = GetCaps;
    sink_class->set_caps = SetCaps;
    sink_class->render = Render;
}

void tabulo_test_sink_init(TabuloTestSink* self) {
    self->location = nullptr;
    self->format = g_strdup("wav");
    self->fd = -1;
    self->have_info = false;
    self->data_bytes = 0;
    gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
}

}  // namespace

gboolean tabulo_test_register_audio_sink(GstPlugin* plugin) {
    return gst_element_register(plugin, "tabulotestsink", GST_RANK_PRIMARY + 10,
                                tabulo_test_sink_get_type());
}
