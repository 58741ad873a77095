// The two groups of test devices of the plugin; each registers its elements
// (and device providers) and returns FALSE when one cannot be registered.
#pragma once

#include <gst/gst.h>

gboolean tabulo_test_register_video(GstPlugin* plugin);
gboolean tabulo_test_register_audio(GstPlugin* plugin);
