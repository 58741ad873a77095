// Test cameras and their device provider: none yet.
#include "devices.h"

gboolean tabulo_test_register_video(GstPlugin* /*plugin*/) {
    return TRUE;
}
