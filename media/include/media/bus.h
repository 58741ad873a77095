// Reading a pipeline's bus. Every message taken from a bus is held by a
// Message handle, so it is released whatever the reader does with it; errors
// are passed on with GStreamer's text and the name of the element that failed.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "media/handles.h"

namespace media {

// An error (or warning) message, parsed.
struct BusError {
    std::string source;  // name of the element that posted it ("" if none)
    std::string text;    // GStreamer's message for people
    std::string debug;   // the element's details for developers (may be empty)
    GQuark domain = 0;   // GST_RESOURCE_ERROR, GST_STREAM_ERROR, ...
    int code = 0;
    // "source: text", as shown to a user.
    std::string Describe() const;
};

// The error or warning a message carries; nullopt for other messages.
std::optional<BusError> ErrorOf(GstMessage* message);

// The next message of `types` within `timeout` (GST_CLOCK_TIME_NONE: wait
// for ever, 0: only what is queued); an empty handle when none came. Messages
// of other types met on the way are released.
Message Pop(GstBus* bus, GstClockTime timeout, GstMessageType types);

// Releases every message waiting on `bus`.
void Drain(GstBus* bus);

// A thread that reads a bus until the reader is destroyed. Each message of
// the chosen types goes to `on_message` and is released after the call;
// error messages go to `on_error` instead, parsed, when that is set (errors
// are then read whatever the types). `wait`
// (when set) says before each read how long to wait for the next message, and
// `on_idle` runs when that wait ran out. The callbacks run on the reader's
// thread, one at a time.
class BusReader {
  public:
    struct Callbacks {
        std::function<void(GstMessage*)> on_message = {};
        std::function<void(const BusError&, GstMessage*)> on_error = {};
        std::function<GstClockTime()> wait = {};
        std::function<void()> on_idle = {};
    };

    BusReader(GstBus* bus, GstMessageType types, Callbacks callbacks);
    // Stops the thread (a message in progress is handled to its end) and
    // releases what is left on the bus.
    ~BusReader();
    BusReader(const BusReader&) = delete;
    BusReader& operator=(const BusReader&) = delete;

  private:
    void Loop();

    Bus bus_;
    std::atomic<bool> stopping_{false};
    GstMessageType requested_;  // what the callbacks asked for
    GstMessageType types_;      // and the reader's own stop message
    Callbacks callbacks_;
    std::thread thread_;
};

}  // namespace media
