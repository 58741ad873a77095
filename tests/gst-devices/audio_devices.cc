// The audio test devices: a microphone (audio_mic.cc) and a recording audio
// sink (audio_sink.cc).
#include "devices.h"

gboolean tabulo_test_register_audio_mic(GstPlugin* plugin);
gboolean tabulo_test_register_audio_sink(GstPlugin* plugin);

gboolean tabulo_test_register_audio(GstPlugin* plugin) {
    return tabulo_test_register_audio_mic(plugin) && tabulo_test_register_audio_sink(plugin);
}
