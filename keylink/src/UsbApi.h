// The boundary between the receiver code and the USB system: the libusb 0.1
// calls the transport makes and the registration of plug notifications. The
// default binds Debian's libusb 0.1 and a udev monitor; the emulated receiver
// implements the same table, so everything above it runs unchanged in tests.
#pragma once

#include <usb.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace keylink {

// Device-change events and the broadcast header they carry.
inline constexpr unsigned kDeviceArrival = 0x8000;
inline constexpr unsigned kDeviceRemoveComplete = 0x8004;
inline constexpr uint32_t kDeviceTypeInterface = 5;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr Guid kGuidUsbHub{
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
inline constexpr Guid kGuidUsbDevice{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// What a plug notification carries: a device-interface broadcast header and
// the interface path of the device, in which "vid_" and "pid_" are each
// followed by four hexadecimal digits, e.g.
// \\?\USB#VID_0138&PID_0138#5&1a2b3c4d&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
struct DeviceInterfaceBroadcast {
    uint32_t size = 32;
    uint32_t deviceType = kDeviceTypeInterface;
    uint32_t reserved = 0;
    Guid classGuid{};
    std::wstring name;
};

// The interface path a plug event of a device with these ids carries.
std::wstring DeviceInterfacePath(uint16_t vendorId, uint16_t productId, const std::string& instance,
                                 const Guid& classGuid);

// Receives plug notifications (the transport).
class DeviceChangeSink {
  public:
    virtual void OnDeviceChangeNotification(unsigned event,
                                            const DeviceInterfaceBroadcast& header) = 0;

  protected:
    ~DeviceChangeSink() = default;
};

using NotificationHandle = void*;

// The USB system as the transport uses it. Results follow libusb 0.1: a
// negative errno on failure, a byte count for transfers.
class UsbApi {
  public:
    virtual ~UsbApi() = default;

    virtual void Init() = 0;
    virtual int FindBusses() = 0;
    virtual int FindDevices() = 0;
    virtual usb_bus* GetBusses() = 0;
    virtual usb_dev_handle* Open(struct usb_device* device) = 0;
    virtual int Close(usb_dev_handle* handle) = 0;
    virtual int SetConfiguration(usb_dev_handle* handle, int configuration) = 0;
    virtual int ClaimInterface(usb_dev_handle* handle, int interface) = 0;
    virtual int ReleaseInterface(usb_dev_handle* handle, int interface) = 0;
    virtual int BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size,
                         int timeout) = 0;
    virtual int BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size,
                          int timeout) = 0;
    virtual int ClearHalt(usb_dev_handle* handle, unsigned int endpoint) = 0;

    // Plug notifications for devices of one interface class (hubs or all USB
    // devices), delivered to `sink` on a thread of the implementation's
    // choosing. Null when no notifications can be had.
    virtual NotificationHandle RegisterDeviceNotification(DeviceChangeSink* sink,
                                                          const Guid& classGuid) = 0;
    // Stops a registration; returns after a delivery in progress has returned.
    virtual void UnregisterDeviceNotification(NotificationHandle handle) = 0;

    // usb_init, usb_find_busses and usb_find_devices, in that order, the first
    // time it is called for this USB system; nothing later.
    void EnsureInitialised();

  private:
    std::once_flag initialised_;
};

// Debian's libusb 0.1 with plug notifications from udev.
UsbApi& LibUsb();

// The udev side of LibUsb(): a monitor whose USB device events reach `sink`
// as device-interface notifications of `classGuid` (hub events only for the
// hub class). Null where no udev daemon runs, unless `evenWithoutDaemon`.
NotificationHandle StartUdevNotifications(DeviceChangeSink* sink, const Guid& classGuid,
                                          bool evenWithoutDaemon = false);
void StopUdevNotifications(NotificationHandle handle);

}  // namespace keylink
