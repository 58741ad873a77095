// Starting GStreamer: once per process, from any thread, keeping the reason
// when it cannot start.
#pragma once

#include <string>

namespace media {

// Initialises GStreamer (gst_init_check) the first time it is called; later
// calls return the first call's outcome. False when GStreamer cannot start;
// `error`, when given, then receives GStreamer's own text.
bool Start(std::string* error = nullptr);

}  // namespace media
