// USB plug events: the Linux stand-in for device-change notifications.
//
// A UsbPlugMonitor watches udev for USB devices being added and removed and
// hands each event to a callback on its own thread. Code that uses this
// header links libudev (pkg-config libudev).
#pragma once

#include "platform/platform_export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct UsbPlugEvent {
    enum class Kind { kArrival, kRemoval };
    Kind kind = Kind::kArrival;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;  // 9 for a hub
    std::string sysName;      // udev's name of the device, e.g. "1-1.4"
};

// The ids in udev's PRODUCT property of a USB device: "vid/pid/bcdDevice",
// each in hexadecimal without leading zeros (for example "138/138/100").
struct UsbProductIds {
    uint16_t vendorId;
    uint16_t productId;
};
PLATFORM_EXPORT std::optional<UsbProductIds> ParseUsbProductProperty(std::string_view product);

// True when a udev daemon runs on this machine. Without one a monitor can be
// created but never receives anything.
PLATFORM_EXPORT bool UdevIsRunning();

class PLATFORM_EXPORT UsbPlugMonitor {
  public:
    using Callback = std::function<void(const UsbPlugEvent&)>;

    // Starts watching. Returns null when udev cannot be reached, and, unless
    // `evenWithoutDaemon` is set, when no udev daemon runs (nothing would ever
    // arrive). The callback runs on the monitor's thread, one event at a time.
    static std::unique_ptr<UsbPlugMonitor> Start(Callback callback, bool evenWithoutDaemon = false);

    // Stops the thread; returns after a callback in progress has returned.
    // Must not be called from inside the callback.
    ~UsbPlugMonitor();

    UsbPlugMonitor(const UsbPlugMonitor&) = delete;
    UsbPlugMonitor& operator=(const UsbPlugMonitor&) = delete;

  private:
    struct Impl;
    explicit UsbPlugMonitor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
