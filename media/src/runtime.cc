/*
 * Initialises GStreamer once and keeps the outcome in function statics. A caller arriving during
 * the first run waits in std::call_once, so started and failure are complete before anyone reads
 * them.
 */
#include "media/runtime.h"

#include <mutex>

#include "media/handles.h"

namespace media {

bool Start(std::string* error) {
    static std::once_flag once;
    static bool started = false;
    static std::string failure;
    std::call_once(once, [] {
        GError* raw = nullptr;
        started = gst_init_check(nullptr, nullptr, &raw) != FALSE;
        ErrorPtr owned(raw);
        if (!started) {
            failure = owned != nullptr && owned->message != nullptr
                          ? owned->message
                          : "GStreamer cannot be initialised";
        }
    });
    if (!started && error != nullptr) {
        *error = failure;
    }
    return started;
}

}  // namespace media
