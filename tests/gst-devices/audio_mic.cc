// The test microphone "tabulotestmic": a live audio source that autoaudiosrc
// prefers to any real capture element (rank above PRIMARY, class
// "Source/Audio").
//
// It plays the 16-bit PCM WAV file named by its "location" property, else by
// the environment variable TABULO_TEST_MIC_WAV, at real-time pace (buffers of
// 50 ms, timestamped and synchronised against the pipeline clock), then
// silence. Without a WAV it plays a 440 Hz tone. A WAV that cannot be opened
// or is not 16-bit PCM makes the element refuse to start (NULL -> READY), as
// a microphone that is not there: autoaudiosrc then passes it over.
//
// The environment variable is read each time the element starts, so that one
// test program can play different recordings in turn.
#include <gst/audio/audio.h>
#include <gst/base/gstpushsrc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices.h"

namespace {

constexpr guint kDefaultRate = 16000;
constexpr guint kBufferMs = 50;
constexpr double kToneHz = 440.0;

// A WAV file being played: 16-bit little-endian PCM.
struct WavSource {
    FILE* file = nullptr;
    guint rate = 0;
    guint channels = 0;
    uint64_t data_left = 0;  // bytes of sample data not yet played
};

uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Opens a 16-bit PCM WAV and leaves the file at its first sample; false
// (file closed) for anything else.
bool OpenWav(const std::string& path, WavSource& wav) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char header[12];
    bool ok = std::fread(header, 1, 12, file) == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
              std::memcmp(header + 8, "WAVE", 4) == 0;
    bool have_format = false;
    while (ok) {
        unsigned char chunk[8];
        if (std::fread(chunk, 1, 8, file) != 8) {
            ok = false;
            break;
        }
        uint32_t size = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || std::fread(fmt, 1, 16, file) != 16) {
                ok = false;
                break;
            }
            uint16_t format = Le16(fmt), channels = Le16(fmt + 2), bits = Le16(fmt + 14);
            wav.rate = Le32(fmt + 4);
            wav.channels = channels;
            ok = format == 1 && bits == 16 && channels >= 1 && channels <= 8 && wav.rate > 0;
            have_format = true;
            std::fseek(file, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            ok = have_format;
            wav.data_left = size;
            break;
        } else {
            std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR);
        }
    }
    if (!ok) {
        std::fclose(file);
        return false;
    }
    wav.file = file;
    return true;
}

}  // namespace

G_BEGIN_DECLS

#define TABULO_TYPE_TEST_MIC (tabulo_test_mic_get_type())
G_DECLARE_FINAL_TYPE(TabuloTestMic, tabulo_test_mic, TABULO, TEST_MIC, GstPushSrc)

struct _TabuloTestMic {
    GstPushSrc parent;
    gchar* location;  // the "location" property
    WavSource wav;    // the open WAV while started (file null: tone)
    guint rate;
    guint channels;
    gboolean tone;          // no WAV named: a tone instead
    uint64_t samples_done;  // frames produced since start
};

G_END_DECLS

G_DEFINE_TYPE(TabuloTestMic, tabulo_test_mic, GST_TYPE_PUSH_SRC)

namespace {

enum { PROP_0, PROP_LOCATION };

GstStaticPadTemplate kSrcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, "
                    "rate = (int) [ 1, MAX ], channels = (int) [ 1, 8 ]"));

void CloseWav(TabuloTestMic* mic) {
    if (mic->wav.file != nullptr) {
        std::fclose(mic->wav.file);
    }
    mic->wav = WavSource{};
}

// Opens what the element plays; false when the WAV named cannot be played.
bool OpenInput(TabuloTestMic* mic) {
    CloseWav(mic);
    std::string path;
    GST_OBJECT_LOCK(mic);
    if (mic->location != nullptr) {
        path = mic->location;
    }
    GST_OBJECT_UNLOCK(mic);
    if (path.empty()) {
        const char* env = std::getenv("TABULO_TEST_MIC_WAV");
        path = env != nullptr ? env : "";
    }
    mic->samples_done = 0;
    mic->tone = path.empty();
    if (path.empty()) {
        mic->rate = kDefaultRate;
        mic->channels = 1;
        return true;
    }
    if (!OpenWav(path, mic->wav)) {
        GST_WARNING_OBJECT(mic, "cannot play '%s' (not a 16-bit PCM WAV file)", path.c_str());
        return false;
    }
    mic->rate = mic->wav.rate;
    mic->channels = mic->wav.channels;
    return true;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    TabuloTestMic* mic = TABULO_TEST_MIC(object);
    if (id == PROP_LOCATION) {
        GST_OBJECT_LOCK(mic);
        g_free(mic->location);
        mic->location = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(mic);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    TabuloTestMic* mic = TABULO_TEST_MIC(object);
    if (id == PROP_LOCATION) {
        GST_OBJECT_LOCK(mic);
        g_value_set_string(value, mic->location);
        GST_OBJECT_UNLOCK(mic);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void Finalize(GObject* object) {
    TabuloTestMic* mic = TABULO_TEST_MIC(object);
    CloseWav(mic);
    g_free(mic->location);
    G_OBJECT_CLASS(tabulo_test_mic_parent_class)->finalize(object);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    TabuloTestMic* mic = TABULO_TEST_MIC(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && !OpenInput(mic)) {
        return GST_STATE_CHANGE_FAILURE;
    }
    GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(tabulo_test_mic_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        CloseWav(mic);
    }
    return ret;
}

GstCaps* GetCaps(GstBaseSrc* src, GstCaps* filter) {
    TabuloTestMic* mic = TABULO_TEST_MIC(src);
    GstCaps* caps;
    if (mic->rate == 0) {
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
    } else {
        caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                   G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                   static_cast<int>(mic->rate), "channels", G_TYPE_INT,
                                   static_cast<int>(mic->channels), nullptr);
    }
    if (filter != nullptr) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

guint FramesPerBuffer(const TabuloTestMic* mic) {
    return mic->rate * kBufferMs / 1000;
}

gboolean Query(GstBaseSrc* src, GstQuery* query) {
    TabuloTestMic* mic = TABULO_TEST_MIC(src);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY && mic->rate != 0) {
        GstClockTime latency =
            gst_util_uint64_scale_int(FramesPerBuffer(mic), GST_SECOND, mic->rate);
        gst_query_set_latency(query, TRUE, latency, latency);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(tabulo_test_mic_parent_class)->query(src, query);
}

// Live: each buffer is handed on when the clock reaches its end, as a
// microphone delivers what it has just heard.
void GetTimes(GstBaseSrc* /*src*/, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
    *start = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    *end = GST_CLOCK_TIME_NONE;
}

GstFlowReturn Create(GstPushSrc* src, GstBuffer** out) {
    TabuloTestMic* mic = TABULO_TEST_MIC(src);
    const guint frames = FramesPerBuffer(mic);
    const gsize bytes = gsize(frames) * mic->channels * sizeof(int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (buffer != nullptr) {
            gst_buffer_unref(buffer);
        }
        return GST_FLOW_ERROR;
    }
    std::memset(map.data, 0, bytes);
    if (mic->wav.file != nullptr) {
        // The recording, then silence.
        gsize want = static_cast<gsize>(std::min<uint64_t>(bytes, mic->wav.data_left));
        gsize got = want > 0 ? std::fread(map.data, 1, want, mic->wav.file) : 0;
        mic->wav.data_left = got < want ? 0 : mic->wav.data_left - got;
    } else if (mic->tone) {
        auto* samples = reinterpret_cast<int16_t*>(map.data);
        for (guint i = 0; i < frames; ++i) {
            double t = double(mic->samples_done + i) / mic->rate;
            samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * t));
        }
    }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(mic->samples_done, GST_SECOND, mic->rate);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(frames, GST_SECOND, mic->rate);
    GST_BUFFER_OFFSET(buffer) = mic->samples_done;
    mic->samples_done += frames;
    GST_BUFFER_OFFSET_END(buffer) = mic->samples_done;
    *out = buffer;
    return GST_FLOW_OK;
}

}  // namespace

static void tabulo_test_mic_class_init(TabuloTestMicClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = SetProperty;
    object_class->get_property = GetProperty;
    object_class->finalize = Finalize;
    g_object_class_install_property(
        object_class, PROP_LOCATION,
        g_param_spec_string("location", "Location",
                            "16-bit PCM WAV file to play (else $TABULO_TEST_MIC_WAV, else a tone)",
                            nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    element_class->change_state = ChangeState;
    gst_element_class_add_static_pad_template(element_class, &kSrcTemplate);
    gst_element_class_set_static_metadata(element_class, "Tabulo test microphone", "Source/Audio",
                                          "Plays a WAV file at real-time pace as a microphone",
                                          "tabulo");
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    base_class->get_caps = GetCaps;
    base_class->query = Query;
    base_class->get_times = GetTimes;
    GST_PUSH_SRC_CLASS(klass)->create = Create;
}

static void tabulo_test_mic_init(TabuloTestMic* mic) {
    mic->location = nullptr;
    mic->wav = WavSource{};
    mic->rate = 0;
    mic->channels = 0;
    mic->tone = FALSE;
    mic->samples_done = 0;
    gst_base_src_set_live(GST_BASE_SRC(mic), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(mic), GST_FORMAT_TIME);
}

gboolean tabulo_test_register_audio_mic(GstPlugin* plugin) {
    return gst_element_register(plugin, "tabulotestmic", GST_RANK_PRIMARY + 100,
                                TABULO_TYPE_TEST_MIC);
}
