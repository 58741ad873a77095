// Entry point of the test-device plugin.
#include "devices.h"

// GST_PLUGIN_DEFINE uses PACKAGE as the name of the source module, so it has to be defined before
// that macro is expanded.
#define PACKAGE "tabulo"

namespace {

gboolean PluginInit(GstPlugin* plugin) {
    return tabulo_test_register_video(plugin) && tabulo_test_register_audio(plugin);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tabulotestdevices,
                  "Test cameras, microphone and audio sink for the tabulo tests", PluginInit, "0.1",
                  "unknown", "tabulo", "tabulo")
