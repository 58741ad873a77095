#include "devices.h"

#include <cstring>
#include <mutex>

#include "platform/text.h"

namespace visualizer {

namespace {

constexpr size_t kMaxDevices = 10;

GList* DevicesOf(const char* device_class) {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, device_class, nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    gst_object_unref(monitor);
    return devices;
}

}  // namespace

void EnsureGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::vector<DeviceEntry> EnumerateVideoDevices() {
    EnsureGstreamer();
    std::vector<DeviceEntry> entries;
    GList* devices = DevicesOf("Video/Source");
    for (GList* l = devices; l != nullptr; l = l->next) {
        auto* device = GST_DEVICE(l->data);
        gchar* name = gst_device_get_display_name(device);
        if (name != nullptr && std::strstr(name, "Virtual") == nullptr &&
            entries.size() < kMaxDevices) {
            entries.push_back({platform::FromUtf8(name), GST_DEVICE(gst_object_ref(device))});
        }
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    return entries;
}

GstDevice* FirstAudioDevice() {
    EnsureGstreamer();
    GstDevice* found = nullptr;
    GList* devices = DevicesOf("Audio/Source");
    for (GList* l = devices; l != nullptr && found == nullptr; l = l->next) {
        gchar* name = gst_device_get_display_name(GST_DEVICE(l->data));
        if (name != nullptr && *name != '\0') {
            found = GST_DEVICE(gst_object_ref(l->data));
        }
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    return found;
}

}  // namespace visualizer
