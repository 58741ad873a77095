// Capture devices from GStreamer's device monitor.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace visualizer {

// A device and its display name; holds a reference to the device.
struct DeviceEntry {
    std::wstring name;
    GstDevice* device = nullptr;
};

// At most 10 video sources ("Video/Source") in enumeration order; a device
// whose name contains "Virtual" (case-sensitive) is skipped. The caller
// unrefs each entry's device.
std::vector<DeviceEntry> EnumerateVideoDevices();

// The first audio source ("Audio/Source") that has a name, or nullptr. The
// caller unrefs it.
GstDevice* FirstAudioDevice();

// Makes GStreamer ready once per process (idempotent, thread-safe).
void EnsureGstreamer();

}  // namespace visualizer
