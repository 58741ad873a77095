// The udev plug monitor behind the default USB system's notifications.
#include "platform/usb_monitor.h"

#include <gtest/gtest.h>

#include "PravikDevice.h"
#include "UsbApi.h"

namespace {

TEST(UsbPlugMonitor, ParsesUdevsProductProperty) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t vendor;
        uint16_t product;
    };
    const Case cases[] = {
        {"138/138/100", true, 0x138, 0x138},
        {"46d/c077/7200", true, 0x46D, 0xC077},
        {"ffff/1", true, 0xFFFF, 1},
        {"138", false, 0, 0},
        {"/138/1", false, 0, 0},
        {"12345/1/0", false, 0, 0},
        {"zz/1/0", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto ids = platform::ParseUsbProductProperty(c.text);
        ASSERT_EQ(ids.has_value(), c.ok) << c.text;
        if (ids) {
            EXPECT_EQ(ids->vendorId, c.vendor) << c.text;
            EXPECT_EQ(ids->productId, c.product) << c.text;
        }
    }
}

// Without a udev daemon there is nothing to hear: no monitor is made, and the
// transport's registrations stay null (it still opens by explicit calls).
TEST(UsbPlugMonitor, StartsOnlyWhereUdevRuns) {
    auto monitor = platform::UsbPlugMonitor::Start([](const platform::UsbPlugEvent&) {});
    EXPECT_EQ(monitor != nullptr, platform::UdevIsRunning());

    CPravikDevice transport(keylink::LibUsb());
    EXPECT_EQ(transport.EnsureWindow(), 1);
    EXPECT_EQ(transport.HasNotifications(), platform::UdevIsRunning());
}

// A monitor forced up where no daemon runs receives nothing, and stopping it
// returns rather than waiting for an event that never comes. The made-up
// devices that the udev plug tests of another test process may be sending
// at the same time (product ids 0x4000 and up) do not count.
TEST(UsbPlugMonitor, StopsWithoutAnEvent) {
    int events = 0;
    auto monitor = platform::UsbPlugMonitor::Start(
        [&events](const platform::UsbPlugEvent& e) { events += (e.productId & 0x4000) == 0; },
        /*evenWithoutDaemon=*/true);
    ASSERT_NE(monitor, nullptr);
    monitor.reset();
    if (!platform::UdevIsRunning()) {
        EXPECT_EQ(events, 0);
    }
}

TEST(UsbPlugMonitor, DeviceInterfacePathsCarryTheIdsTheTransportReads) {
    const std::wstring path =
        keylink::DeviceInterfacePath(0x0138, 0xBEEF, "1-1.4", keylink::kGuidUsbDevice);
    EXPECT_EQ(path, L"\\\\?\\USB#VID_0138&PID_BEEF#1-1.4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    int vendor = 0;
    int product = 0;
    CPravikDevice::ParseDeviceIds(path, vendor, product);
    EXPECT_EQ(vendor, 0x0138);
    EXPECT_EQ(product, 0xBEEF);
}

}  // namespace
