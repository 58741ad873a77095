// The USB transport against the emulated USB system, driven from the test's
// own thread: opening, packet assembly, plug notifications.
#include <cerrno>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EmulatedUsb.h"
#include "PravikDevice.h"

namespace {

using keylink::EmulatedUsb;
using ::testing::ElementsAre;

constexpr uint16_t kVid = 0x0138;
constexpr uint16_t kPid = 0x0138;

// A transport for the receiver's ids that records what reaches its hooks.
class RecordingDevice : public CPravikDevice {
  public:
    explicit RecordingDevice(keylink::UsbApi& usb) : CPravikDevice(usb) {
        m_nVendorId = kVid;
        m_nProductId = kPid;
    }
    ~RecordingDevice() override { UnregisterNotifications(); }

    void OnDeviceOpened() override { ++opened; }
    void OnDeviceClosing() override { ++closing; }
    void OnReceive(const uint8_t* packet, int length) override {
        packets.emplace_back(packet, packet + length);
    }
    int Filled() const { return m_nFilled; }

    int opened = 0;
    int closing = 0;
    std::vector<std::vector<uint8_t>> packets;
};

// A thread that polls the transport until it is closed, the way the
// receiving thread does. However slow the machine, a reader is waiting in a
// read whenever the test looks (one read alone may time out before the test
// thread runs). Closes the device and joins when it goes out of scope, also
// after a failed assertion.
class ReaderUntilClosed {
  public:
    explicit ReaderUntilClosed(CPravikDevice& dev)
        : dev_(dev), thread_([this] {
              while (dev_.IsOpen()) {
                  dev_.PollRead();
              }
          }) {}
    ~ReaderUntilClosed() { Join(); }
    void Join() {
        if (thread_.joinable()) {
            dev_.CloseDevice();
            thread_.join();
        }
    }

  private:
    CPravikDevice& dev_;
    std::thread thread_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

TEST(ParseDeviceIds, ReadsTheIdsOfADeviceInterfacePath) {
    struct Case {
        const wchar_t* path;
        int vendor;
        int product;
    };
    const Case cases[] = {
        {L"\\\\?\\USB#VID_0138&PID_0138#6&2b2d#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", 0x138,
         0x138},
        {L"\\\\?\\usb#vid_0138&pid_0138#6&2b2d#{a5dcbf10}", 0x138, 0x138},
        {L"\\\\?\\usb#vid_04f2&pid_B5aB", 0x04F2, 0xB5AB},
        {L"\\\\?\\usb#vid_0138#no-product-id", 0x138, 0},
        {L"\\\\?\\usb#vid_00g8&pid_0138", 8, 0x138},  // a non-hex character counts 0
        {L"vid_0138&pid_0138", 0, 0x138},             // a marker at the very start does not count
        {L"x#vid_12", 0x12, 0},                       // a short id text reads what is there
        {L"", 0, 0},
    };
    for (const Case& c : cases) {
        int vendor = -1;
        int product = -1;
        CPravikDevice::ParseDeviceIds(c.path, vendor, product);
        EXPECT_EQ(vendor, c.vendor) << std::wstring(c.path).size();
        EXPECT_EQ(product, c.product);
    }
}

TEST(Transport, FirstConstructionInitialisesTheUsbSystemOnce) {
    EmulatedUsb usb;
    {
        RecordingDevice first(usb);
        RecordingDevice second(usb);
    }
    EXPECT_THAT(usb.Calls(), ElementsAre("usb_init", "usb_find_busses", "usb_find_devices"));
}

TEST(Transport, OpensSetsConfigurationClaimsInThatOrder) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    usb.ClearCalls();
    ASSERT_EQ(dev.FindAndOpen(), 1);
    EXPECT_TRUE(dev.IsOpen());
    EXPECT_EQ(dev.opened, 1);
    EXPECT_THAT(usb.Calls(), ElementsAre("usb_find_devices", "usb_get_busses", "usb_open(0)",
                                         "usb_set_configuration(1)", "usb_claim_interface(0)"));

    usb.ClearCalls();
    EXPECT_EQ(dev.FindAndOpen(), 0) << "already open";
    EXPECT_TRUE(usb.Calls().empty());
    EXPECT_EQ(usb.OpenHandleCount(), 1);

    EXPECT_EQ(dev.CloseDevice(), 1);
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_THAT(usb.Calls(), ElementsAre("usb_release_interface(0)", "usb_close"));
    usb.ClearCalls();
    EXPECT_EQ(dev.CloseDevice(), 1);
    EXPECT_TRUE(usb.Calls().empty()) << "closing a closed device does nothing";
}

TEST(Transport, OpensTheFirstMatchingDeviceInBusThenDeviceOrder) {
    EmulatedUsb usb(/*receiverPlugged=*/true);  // device 0 on bus 1
    const int mouse = usb.AddDevice(0x046D, 0xC077, 1, true);
    const int onBusZero = usb.AddDevice(kVid, kPid, 0, true);
    RecordingDevice dev(usb);
    ASSERT_EQ(dev.FindAndOpen(), 1);
    EXPECT_EQ(usb.OpenCount(onBusZero), 1);
    EXPECT_EQ(usb.OpenCount(0), 0);
    EXPECT_EQ(usb.OpenCount(mouse), 0);
    EXPECT_EQ(dev.FindAndOpen(), 0);
    EXPECT_EQ(usb.OpenHandleCount(), 1) << "only one handle is ever held";
}

TEST(Transport, FailuresToOpenLeaveItClosedWithNoHandleHeld) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);

    usb.FailNextOpen();
    EXPECT_EQ(dev.FindAndOpen(), 0);
    usb.FailNextSetConfiguration();
    EXPECT_EQ(dev.FindAndOpen(), 0);
    usb.FailNextClaim();
    usb.ClearCalls();
    EXPECT_EQ(dev.FindAndOpen(), 0);
    EXPECT_THAT(usb.Calls(),
                ElementsAre("usb_find_devices", "usb_get_busses", "usb_open(0)",
                            "usb_set_configuration(1)", "usb_claim_interface(0)", "usb_close"));
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(usb.OpenHandleCount(), 0);
    EXPECT_EQ(dev.opened, 0);

    usb.Unplug();
    EXPECT_EQ(dev.FindAndOpen(), 0) << "nothing plugged in";
    usb.Plug();
    EXPECT_EQ(dev.FindAndOpen(), 1) << "and it recovers once the device is there";
}

TEST(Transport, AssemblesAPacketFromPartialReads) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    ASSERT_EQ(dev.FindAndOpen(), 1);
    usb.QueueRead(Bytes(40, 0));
    usb.QueueRead(Bytes(24, 40));
    dev.PollRead();
    EXPECT_TRUE(dev.packets.empty());
    EXPECT_EQ(dev.Filled(), 40);
    dev.PollRead();
    ASSERT_EQ(dev.packets.size(), 1u);
    EXPECT_EQ(dev.packets[0], Bytes(64, 0));
    EXPECT_EQ(dev.Filled(), 0);
    EXPECT_THAT(usb.ReadSizes(), ElementsAre(64, 24)) << "the second read asks for the rest only";
}

TEST(Transport, TimeOutsErrorsAndEmptyReadsKeepThePartialPacket) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    ASSERT_EQ(dev.FindAndOpen(), 1);
    usb.QueueRead(Bytes(10, 0));
    usb.QueueTimeout();
    usb.QueueError(-EIO);
    usb.QueueRead({});  // a zero-length transfer
    usb.QueueRead(Bytes(54, 10));
    for (int i = 0; i < 5; ++i) {
        dev.PollRead();
    }
    ASSERT_EQ(dev.packets.size(), 1u);
    EXPECT_EQ(dev.packets[0], Bytes(64, 0));
}

TEST(Transport, ReadingWhileClosedPausesAndReadsNothing) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    dev.PollRead();
    EXPECT_TRUE(usb.ReadSizes().empty());
}

TEST(Transport, PlugNotificationsOpenAndCloseTheMatchingDeviceOnly) {
    EmulatedUsb usb(/*receiverPlugged=*/false);
    const int other = usb.AddDevice(0x046D, 0xC077, 1, false);
    RecordingDevice dev(usb);
    ASSERT_EQ(dev.EnsureWindow(), 1);
    EXPECT_TRUE(dev.HasNotifications());

    usb.Plug(other);
    EXPECT_FALSE(dev.IsOpen()) << "another device's arrival";
    usb.Plug();
    EXPECT_TRUE(dev.IsOpen()) << "the receiver's arrival opens it";
    EXPECT_EQ(dev.opened, 1);

    usb.Notify(keylink::kDeviceArrival, L"\\\\?\\USB#VID_0138&PID_0138#again");
    EXPECT_EQ(usb.OpenCount(0), 1) << "an arrival while open does nothing";

    usb.Unplug(other);
    EXPECT_TRUE(dev.IsOpen()) << "another device's removal";
    EXPECT_EQ(dev.closing, 0);

    usb.Unplug();
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(dev.closing, 1);
    EXPECT_EQ(usb.OpenHandleCount(), 0);

    // A matching removal while closed still calls the hook; the close does nothing.
    usb.ClearCalls();
    usb.Notify(keylink::kDeviceRemoveComplete, L"\\\\?\\USB#VID_0138&PID_0138#gone");
    EXPECT_EQ(dev.closing, 2);
    EXPECT_TRUE(usb.Calls().empty());

    // Events of other kinds and of hubs change nothing.
    usb.Plug();
    ASSERT_TRUE(dev.IsOpen());
    usb.Notify(0x0007, L"\\\\?\\USB#VID_0138&PID_0138#x");
    keylink::DeviceInterfaceBroadcast port;
    port.deviceType = 3;
    port.name = L"\\\\?\\USB#VID_0138&PID_0138#x";
    dev.OnDeviceChange(keylink::kDeviceRemoveComplete, reinterpret_cast<uintptr_t>(&port));
    EXPECT_TRUE(dev.IsOpen());
}

// The device vanishes with 40 bytes of a packet read. The next handle starts
// at a packet boundary: its first packet arrives whole, nothing is spliced.
TEST(Transport, AReplugStartsAtAPacketBoundary) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    dev.EnsureWindow();
    ASSERT_EQ(dev.FindAndOpen(), 1);
    usb.QueueRead(Bytes(40, 100));
    dev.PollRead();
    ASSERT_EQ(dev.Filled(), 40);

    {
        ReaderUntilClosed reader(dev);  // waits in a read
        ASSERT_TRUE(usb.WaitIdle(std::chrono::seconds(5)));
        usb.Unplug();  // the read fails, then the removal closes the device
        EXPECT_FALSE(dev.IsOpen());
    }
    ASSERT_EQ(dev.Filled(), 40) << "time-outs and the failed read kept the partial packet";

    usb.Plug();
    ASSERT_TRUE(dev.IsOpen());
    usb.QueueRead(Bytes(64, 1));
    dev.PollRead();
    ASSERT_EQ(dev.packets.size(), 1u);
    EXPECT_EQ(dev.packets[0], Bytes(64, 1));
}

// A close from another thread waits for the read in progress, never closes
// the handle under it, and the reader comes back without the device.
TEST(Transport, CloseWaitsForTheReadInProgress) {
    EmulatedUsb usb;
    RecordingDevice dev(usb);
    ASSERT_EQ(dev.FindAndOpen(), 1);
    ReaderUntilClosed reader(dev);
    ASSERT_TRUE(usb.WaitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(dev.CloseDevice(), 1);
    reader.Join();
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(usb.OpenHandleCount(), 0);
}

TEST(Transport, DestructionClosesTheDeviceAndEndsNotifications) {
    EmulatedUsb usb;
    {
        RecordingDevice dev(usb);
        dev.EnsureWindow();
        ASSERT_EQ(dev.FindAndOpen(), 1);
    }
    EXPECT_EQ(usb.OpenHandleCount(), 0);
    usb.Unplug();  // nobody is registered any more: must not reach the dead object
    usb.Plug();
    EXPECT_EQ(usb.OpenCount(0), 1);
}

}  // namespace
