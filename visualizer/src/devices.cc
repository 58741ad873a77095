/*
 * Finds capture devices through GStreamer device monitors: a one-off list of cameras, the first
 * named audio source, and a DeviceWatch that reports cameras as they come and go. Both camera
 * lists pass through ListedOf, which applies the Listed filter, while the watch's handler gets
 * devices unfiltered. The enumeration functions and the watch call EnsureGstreamer first and do
 * nothing more if it fails.
 */
#include "devices.h"

#include <cstring>

#include "media/runtime.h"
#include "platform/text.h"

namespace visualizer {

namespace {

constexpr size_t kMaxDevices = 10;

std::vector<media::Device> DevicesOf(const char* device_class) {
    media::DeviceMonitor monitor = media::DeviceMonitor::Adopt(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), device_class, nullptr);
    // This monitor is never started, so asking it for devices makes it probe for them once.
    return media::TakeObjectList<GstDevice>(gst_device_monitor_get_devices(monitor.get()));
}

std::vector<DeviceEntry> ListedOf(const std::vector<media::Device>& devices) {
    std::vector<DeviceEntry> entries;
    for (const media::Device& device : devices) {
        // Filtered-out devices do not count towards the limit of ten.
        if (Listed(device.get()) && entries.size() < kMaxDevices) {
            std::string name = media::TakeText(gst_device_get_display_name(device.get()));
            entries.push_back({platform::FromUtf8(name), device});
        }
    }
    return entries;
}

// A property of the device's description that names its node or path.
std::string PathOf(GstDevice* device) {
    media::StructurePtr props(gst_device_get_properties(device));
    if (props == nullptr) {
        return {};
    }
    // The first key that holds a string wins; the text is copied into the result before props
    // releases it.
    for (const char* key : {"device.path", "api.v4l2.path", "object.path", "device.serial"}) {
        if (const char* value = gst_structure_get_string(props.get(), key)) {
            return value;
        }
    }
    return {};
}

}  // namespace

bool EnsureGstreamer() {
    return media::Start();
}

bool Listed(GstDevice* device) {
    if (device == nullptr || !gst_device_has_classes(device, "Video/Source")) {
        return false;
    }
    std::string name = media::TakeText(gst_device_get_display_name(device));
    return !name.empty() && name.find("Virtual") == std::string::npos;
}

bool SameCamera(GstDevice* known, GstDevice* arrived) {
    if (known == nullptr || arrived == nullptr) {
        return false;
    }
    // Two cameras of the same model can share name and class, so the path tells them apart. Where
    // neither has one, the empty paths match and name and class decide.
    return media::TakeText(gst_device_get_display_name(known)) ==
               media::TakeText(gst_device_get_display_name(arrived)) &&
           media::TakeText(gst_device_get_device_class(known)) ==
               media::TakeText(gst_device_get_device_class(arrived)) &&
           PathOf(known) == PathOf(arrived);
}

std::vector<DeviceEntry> EnumerateVideoDevices() {
    if (!EnsureGstreamer()) {
        return {};
    }
    return ListedOf(DevicesOf("Video/Source"));
}

media::Device FirstAudioDevice() {
    if (!EnsureGstreamer()) {
        return {};
    }
    for (media::Device& device : DevicesOf("Audio/Source")) {
        if (!media::TakeText(gst_device_get_display_name(device.get())).empty()) {
            return device;
        }
    }
    return {};
}

DeviceWatch::DeviceWatch(Handler handler) {
    if (!EnsureGstreamer()) {
        return;
    }
    monitor_ = media::DeviceMonitor::Adopt(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
    media::Bus bus = media::Bus::Adopt(gst_device_monitor_get_bus(monitor_.get()));
    // The reader is attached before the monitor starts, so events have a receiver from the start
    // onwards.
    reader_ = std::make_unique<media::BusReader>(
        bus.get(), GstMessageType(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED),
        media::BusReader::Callbacks{.on_message = [handler](GstMessage* message) {
            GstDevice* device = nullptr;
            const bool added = GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED;
            if (added) {
                gst_message_parse_device_added(message, &device);
            } else {
                gst_message_parse_device_removed(message, &device);
            }
            // Parsing hands over a reference, which owned drops after the handler returns; a
            // handler that keeps the device needs its own.
            media::Device owned = media::Device::Adopt(device);
            handler(owned.get(), added);
        }});
    started_ = gst_device_monitor_start(monitor_.get()) != FALSE;
}

DeviceWatch::~DeviceWatch() {
    // Stopping first ends the flow of new messages; the reader then goes before any member is
    // destroyed, whatever their declared order.
    if (started_) {
        gst_device_monitor_stop(monitor_.get());
    }
    reader_.reset();
}

std::vector<DeviceEntry> DeviceWatch::Initial() const {
    // If the monitor did not start, a fresh one-off probe replaces its list.
    if (!started_) {
        return EnumerateVideoDevices();
    }
    return ListedOf(
        media::TakeObjectList<GstDevice>(gst_device_monitor_get_devices(monitor_.get())));
}

}  // namespace visualizer
