// The recording audio sink: none yet.
#include "devices.h"

gboolean tabulo_test_register_audio_sink(GstPlugin* /*plugin*/) {
    return TRUE;
}
