// The test microphone: none yet.
#include "devices.h"

gboolean tabulo_test_register_audio_mic(GstPlugin* /*plugin*/) {
    return TRUE;
}
