/*
 * Binds the USB boundary to libusb 0.1 and turns udev plug events into device-interface
 * notifications. The libusb calls pass straight through with their results unchanged. A
 * registration starts a plug monitor whose callback filters the event, builds an interface path
 * with the ids in it and calls the sink. The monitor's address serves as the opaque handle, which
 * must come back to the stop function to be freed.
 */
#include "UsbApi.h"

#include <cwchar>
#include <memory>

#include "platform/usb_monitor.h"

namespace keylink {

std::wstring DeviceInterfacePath(uint16_t vendorId, uint16_t productId, const std::string& instance,
                                 const Guid& g) {
    wchar_t head[64];
    // Four padded digits keep the ids at a fixed width: vendor 0x0138 becomes VID_0138. This part
    // takes 26 characters and the GUID part 39, so both fit their 64-element buffers.
    std::swprintf(head, 64, L"\\\\?\\USB#VID_%04X&PID_%04X#", vendorId, productId);
    wchar_t guid[64];
    std::swprintf(guid, 64, L"#{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    std::wstring path = head;
    for (char c : instance) {
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended where char
        // is signed.
        path.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return path + guid;
}

void UsbApi::EnsureInitialised() {
    // Concurrent first callers wait here until the scan has finished. The order matters, because
    // usb_find_devices looks only on the busses that usb_find_busses has found.
    std::call_once(initialised_, [this] {
        Init();
        FindBusses();
        FindDevices();
    });
}

namespace {

constexpr uint8_t kHubClass = 9;

class LibUsbApi final : public UsbApi {
  public:
    void Init() override { usb_init(); }
    int FindBusses() override { return usb_find_busses(); }
    int FindDevices() override { return usb_find_devices(); }
    usb_bus* GetBusses() override { return usb_get_busses(); }
    usb_dev_handle* Open(struct usb_device* device) override { return usb_open(device); }
    int Close(usb_dev_handle* handle) override { return usb_close(handle); }
    int SetConfiguration(usb_dev_handle* handle, int configuration) override {
        return usb_set_configuration(handle, configuration);
    }
    int ClaimInterface(usb_dev_handle* handle, int interface) override {
        return usb_claim_interface(handle, interface);
    }
    int ReleaseInterface(usb_dev_handle* handle, int interface) override {
        return usb_release_interface(handle, interface);
    }
    int BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size,
                 int timeout) override {
        return usb_bulk_read(handle, endpoint, bytes, size, timeout);
    }
    int BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size,
                  int timeout) override {
        return usb_bulk_write(handle, endpoint, bytes, size, timeout);
    }
    int ClearHalt(usb_dev_handle* handle, unsigned int endpoint) override {
        return usb_clear_halt(handle, endpoint);
    }

    NotificationHandle RegisterDeviceNotification(DeviceChangeSink* sink,
                                                  const Guid& classGuid) override {
        return StartUdevNotifications(sink, classGuid);
    }

    void UnregisterDeviceNotification(NotificationHandle handle) override {
        StopUdevNotifications(handle);
    }
};

}  // namespace

// Each registration is one udev monitor. The hub registration hears hubs
// only; the device registration hears every USB device.
NotificationHandle StartUdevNotifications(DeviceChangeSink* sink, const Guid& classGuid,
                                          bool evenWithoutDaemon) {
    // Any class other than these two is refused with null, the same result as when no monitor can
    // be had.
    if (sink == nullptr || (classGuid != kGuidUsbHub && classGuid != kGuidUsbDevice)) {
        return nullptr;
    }
    const bool hubsOnly = classGuid == kGuidUsbHub;
    auto monitor = platform::UsbPlugMonitor::Start(
        [sink, hubsOnly, classGuid](const platform::UsbPlugEvent& event) {
            if (hubsOnly && event.deviceClass != kHubClass) {
                return;
            }
            DeviceInterfaceBroadcast header;
            header.classGuid = classGuid;
            header.name =
                DeviceInterfacePath(event.vendorId, event.productId, event.sysName, classGuid);
            sink->OnDeviceChangeNotification(event.kind == platform::UsbPlugEvent::Kind::kArrival
                                                 ? kDeviceArrival
                                                 : kDeviceRemoveComplete,
                                             header);
        },
        evenWithoutDaemon);
    // Ownership passes to the caller as an untyped pointer; without the release the monitor would
    // be destroyed on return.
    return monitor.release();
}

void StopUdevNotifications(NotificationHandle handle) {
    // The cast back to the real type is needed for the destructor to run; a null handle is a
    // no-op.
    delete static_cast<platform::UsbPlugMonitor*>(handle);
}

UsbApi& LibUsb() {
    // Built on the first call, so constructors of globals in other source files can use it
    // whatever the initialisation order.
    static LibUsbApi api;
    return api;
}

}  // namespace keylink
