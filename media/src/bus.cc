#include "media/bus.h"

#include <algorithm>

#include "platform/handover.h"

namespace media {

namespace {

constexpr const char* kStopReading = "media-bus-reader-stop";
// How long the reader waits at most before it looks at its stop flag.
constexpr GstClockTime kStopLook = 100 * GST_MSECOND;

// Runs on the thread that posts a message, before the bus queues it: the race
// detector learns that the poster's work happened before the reader's.
GstBusSyncReply MarkHandOver(GstBus*, GstMessage* message, gpointer) {
    platform::HandOver(message);
    return GST_BUS_PASS;
}

}  // namespace

std::string BusError::Describe() const {
    return source.empty() ? text : source + ": " + text;
}

std::optional<BusError> ErrorOf(GstMessage* message) {
    if (message == nullptr) {
        return std::nullopt;
    }
    GError* raw = nullptr;
    gchar* debug = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR:
            gst_message_parse_error(message, &raw, &debug);
            break;
        case GST_MESSAGE_WARNING:
            gst_message_parse_warning(message, &raw, &debug);
            break;
        default:
            return std::nullopt;
    }
    ErrorPtr error(raw);
    BusError out;
    out.source = NameOf(GST_MESSAGE_SRC(message));
    out.debug = TakeText(debug);
    if (error != nullptr) {
        out.domain = error->domain;
        out.code = error->code;
        out.text = error->message != nullptr ? error->message : "";
    }
    if (out.text.empty()) {
        out.text = "unknown error";
    }
    return out;
}

Message Pop(GstBus* bus, GstClockTime timeout, GstMessageType types) {
    if (bus == nullptr) {
        return {};
    }
    Message message = Message::Adopt(gst_bus_timed_pop_filtered(bus, timeout, types));
    if (message) {
        platform::TakeOver(message.get());
    }
    return message;
}

void Drain(GstBus* bus) {
    while (bus != nullptr && Message::Adopt(gst_bus_pop(bus))) {
    }
}

BusReader::BusReader(GstBus* bus, GstMessageType types, Callbacks callbacks)
    : bus_(Bus::Ref(bus)),
      requested_(types),
      types_(GstMessageType(types | GST_MESSAGE_APPLICATION |
                            (callbacks.on_error ? GST_MESSAGE_ERROR : 0))),
      callbacks_(std::move(callbacks)) {
    if constexpr (platform::kRaceDetector) {
        gst_bus_set_sync_handler(bus_.get(), MarkHandOver, nullptr, nullptr);
    }
    thread_ = std::thread([this] { Loop(); });
}

BusReader::~BusReader() {
    // The stop message wakes the reader at once; a bus that is flushing (a
    // stopped device monitor's) drops it, and the flag ends the reader at its
    // next look.
    stopping_.store(true);
    gst_bus_post(bus_.get(),
                 gst_message_new_application(nullptr, gst_structure_new_empty(kStopReading)));
    thread_.join();
    if constexpr (platform::kRaceDetector) {
        gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr);
    }
    Drain(bus_.get());
}

void BusReader::Loop() {
    while (!stopping_.load()) {
        const GstClockTime wait = callbacks_.wait ? callbacks_.wait() : GST_CLOCK_TIME_NONE;
        Message message = Pop(bus_.get(), std::min(wait, kStopLook), types_);
        if (!message) {
            // Only a wait the caller asked for that ran out is idle time.
            if (wait <= kStopLook && callbacks_.on_idle) {
                callbacks_.on_idle();
            }
            continue;
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION &&
            gst_message_has_name(message.get(), kStopReading)) {
            return;
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR && callbacks_.on_error) {
            callbacks_.on_error(*ErrorOf(message.get()), message.get());
        } else if (callbacks_.on_message && (GST_MESSAGE_TYPE(message.get()) & requested_) != 0) {
            callbacks_.on_message(message.get());
        }
    }
}

}  // namespace media
