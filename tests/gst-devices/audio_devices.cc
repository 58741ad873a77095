// Test microphone and recording audio sink: none yet.
#include "devices.h"

gboolean tabulo_test_register_audio(GstPlugin* /*plugin*/) {
    return TRUE;
}
