// Capture devices from GStreamer's device monitor.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/bus.h"
#include "media/handles.h"

namespace visualizer {

// A device and its display name.
struct DeviceEntry {
    std::wstring name;
    media::Device device;
};

// True for a camera the device list shows: a video source whose name does
// not contain "Virtual" (case-sensitive).
bool Listed(GstDevice* device);

// The same camera as `known`, come back (a new device object for it): same
// display name, class and device node or path when the provider gives one.
bool SameCamera(GstDevice* known, GstDevice* arrived);

// At most 10 video sources ("Video/Source") in enumeration order, the
// "Virtual" ones skipped.
std::vector<DeviceEntry> EnumerateVideoDevices();

// The first audio source ("Audio/Source") that has a name, or an empty handle.
media::Device FirstAudioDevice();

// Makes GStreamer ready once per process (idempotent, thread-safe); false
// when it cannot start.
bool EnsureGstreamer();

// Watches the video sources: a started device monitor whose arrivals and
// removals are passed on, on the monitor's bus thread, while the watch
// lives. The devices present when it started are in Initial().
class DeviceWatch {
  public:
    using Handler = std::function<void(GstDevice* device, bool added)>;
    explicit DeviceWatch(Handler handler);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // False when the monitor could not be started (the list is then fixed).
    bool Started() const { return started_; }
    std::vector<DeviceEntry> Initial() const;

  private:
    media::DeviceMonitor monitor_;
    bool started_ = false;
    std::unique_ptr<media::BusReader> reader_;
};

}  // namespace visualizer
