// Plug events through udev for real: the test sends udev's own netlink
// messages (as the udev daemon would after a USB device came or went), and
// the monitor, the notification glue and the transport take it from there.
//
// Only where no udev daemon runs (a container, a build machine): elsewhere
// other programs would hear the made-up devices too. Sending needs
// CAP_NET_ADMIN; without it the tests are skipped.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EmulatedUsb.h"
#include "PravikDevice.h"
#include "UsbApi.h"
#include "platform/usb_monitor.h"

namespace {

using namespace std::chrono_literals;

// MurmurHash2, which libudev's socket filter uses for subsystem and devtype.
uint32_t Murmur2(const std::string& s) {
    // With a seed of 0, h starts as the length alone. Each round mixes four bytes and up to three
    // are left for the switch: "usb_device" (10 bytes) takes two rounds and a 2-byte tail, "usb"
    // (3 bytes) takes no round and only the tail.
    const uint32_t m = 0x5bd1e995;
    uint32_t h = static_cast<uint32_t>(s.size());
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    size_t len = s.size();
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t k;
        // Copied with memcpy because the text need not be aligned for a uint32_t.
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    // The cases fall through so that each leftover byte lands in its own 8 bits before the single
    // multiplication. A length divisible by four skips both.
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Sends udev's netlink messages for made-up USB devices.
class UdevSender {
  public:
    // Binds without joining a multicast group, so this socket hears no events itself. A failed
    // bind puts fd_ back to -1, the value by which Usable() and the destructor know that there is
    // no socket.
    UdevSender() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl me{};
        me.nl_family = AF_NETLINK;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UdevSender() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Whether this process may send to udev's group; checked with an event
    // that no monitor accepts (another subsystem).
    bool Usable() { return fd_ >= 0 && Send("add", "x", 0, 0, 0, "tty", "none"); }

    // Builds one message, a fixed header followed by the properties, and multicasts it. True means
    // that the kernel took the whole message, not that a monitor has handled it yet, so the tests
    // wait with Eventually.
    bool Send(const char* action, const std::string& name, uint16_t vendor, uint16_t product,
              int deviceClass, const std::string& subsystem = "usb",
              const std::string& devtype = "usb_device") {
        char ids[32];
        // Hex without leading zeros: vendor 0x0138 and product 0x4E20 become "138/4e20/100".
        std::snprintf(ids, sizeof ids, "%x/%x/100", vendor, product);
        std::string props;
        for (const std::string& p :
             {std::string("ACTION=") + action, "DEVPATH=/devices/pci0000:00/usb9/" + name,
              "SUBSYSTEM=" + subsystem, "DEVTYPE=" + devtype, std::string("PRODUCT=") + ids,
              "TYPE=" + std::to_string(deviceClass) + "/0/0",
              "SEQNUM=" + std::to_string(++seqnum_)}) {
            props += p;
            // The NUL separates the properties inside the block and is counted in propertiesLen,
            // so the last property needs one too.
            props.push_back('\0');
        }
        // An 8-byte prefix and eight 32-bit fields make 40 bytes with no padding, so the struct
        // can be sent as it lies in memory. The bloom fields stay zero because the message carries
        // no tags.
        struct Header {
            char prefix[8];
            uint32_t magic, headerSize, propertiesOff, propertiesLen, subsystemHash, devtypeHash,
                bloomHi, bloomLo;
        } h{};
        std::memcpy(h.prefix, "libudev", 8);
        // The magic and the two hashes travel in network byte order, while the sizes and the
        // offset stay in host order. Mixing these up makes libudev drop the message.
        h.magic = htonl(0xfeedcafe);
        h.headerSize = sizeof h;
        h.propertiesOff = sizeof h;
        h.propertiesLen = static_cast<uint32_t>(props.size());
        h.subsystemHash = htonl(Murmur2(subsystem));
        h.devtypeHash = htonl(Murmur2(devtype));
        std::string message(reinterpret_cast<const char*>(&h), sizeof h);
        message += props;
        // nl_groups is a bit mask, so 2 selects group number 2. Sending to a group is what needs
        // the privilege; a process without it gets its error from this sendto.
        sockaddr_nl group{};
        group.nl_family = AF_NETLINK;
        group.nl_groups = 2;  // udev's own group, not the kernel's
        return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(message.size());
    }

  private:
    int fd_ = -1;
    // Raised before use by each Send, the probe in Usable() included: the probe carries 1001 and a
    // test's first event 1002.
    uint64_t seqnum_ = 1000;
};

// Polls until `done` holds or 10 seconds have passed. `done` runs on the test's thread while
// events may arrive on another, so it has to do its own locking.
template <typename F>
bool Eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ids no other test process uses at the same time (always 0x4000 and up:
// the monitor test leaves such made-up devices of other processes aside).
uint16_t OwnProductId() {
    // The result lies between 0x4000 and 0x7FFF: pid 70000 (0x11170) keeps 0x1170 and gives
    // 0x5170.
    return static_cast<uint16_t>(0x4000 | (getpid() & 0x3FFF));
}

// A skip in SetUp also keeps the test body from running. The daemon check has to come first,
// because Usable() already sends a real message to udev's group.
class UdevPlug : public ::testing::Test {
  protected:
    void SetUp() override {
        if (platform::UdevIsRunning()) {
            GTEST_SKIP() << "a udev daemon runs here: no made-up events are sent into it";
        }
        if (!sender.Usable()) {
            GTEST_SKIP() << "this process may not send udev netlink messages";
        }
    }
    UdevSender sender;
    const uint16_t product = OwnProductId();
};

// Records the notifications of the devices with its product id.
struct Recorder : keylink::DeviceChangeSink {
    explicit Recorder(uint16_t product) : product(product) {}
    void OnDeviceChangeNotification(unsigned event,
                                    const keylink::DeviceInterfaceBroadcast& header) override {
        // Should the name yield no ids and leave these untouched, 0 cannot match, since `product`
        // is at least 0x4000.
        int vendor = 0;
        int prod = 0;
        CPravikDevice::ParseDeviceIds(header.name, vendor, prod);
        if (prod != product) {
            return;
        }
        std::lock_guard lock(mu);
        events.emplace_back(event, header.name);
    }
    size_t Count() {
        std::lock_guard lock(mu);
        return events.size();
    }
    const int product;
    // Guards `events` while notifications may still come in. The tests read `events` without it
    // only after StopUdevNotifications.
    std::mutex mu;
    std::vector<std::pair<unsigned, std::wstring>> events;
};

TEST_F(UdevPlug, MonitorDeliversArrivalAndRemovalWithTheIds) {
    // Declared before the monitor, whose callback refers to both. Locals are destroyed in reverse
    // order, so the monitor goes first even when a failed ASSERT leaves the test early.
    std::mutex mu;
    std::vector<platform::UsbPlugEvent> seen;
    auto monitor = platform::UsbPlugMonitor::Start(
        [&](const platform::UsbPlugEvent& e) {
            if (e.productId != product) {
                return;  // another test process's device
            }
            std::lock_guard lock(mu);
            seen.push_back(e);
        },
        /*evenWithoutDaemon=*/true);
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(sender.Send("add", "9-1", 0x0138, product, 0));
    // Sent between the other two so that, if it were delivered, it would arrive ahead of the
    // removal and upset the count or the kinds checked below.
    ASSERT_TRUE(sender.Send("change", "9-1", 0x0138, product, 0));  // neither kind: dropped
    ASSERT_TRUE(sender.Send("remove", "9-1", 0x0138, product, 0));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return seen.size() >= 2;
    }));
    monitor.reset();  // no more deliveries after this
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, platform::UsbPlugEvent::Kind::kArrival);
    EXPECT_EQ(seen[1].kind, platform::UsbPlugEvent::Kind::kRemoval);
    EXPECT_EQ(seen[0].vendorId, 0x0138);
    EXPECT_EQ(seen[0].productId, product);
    EXPECT_EQ(seen[0].sysName, "9-1");
}

TEST_F(UdevPlug, HubRegistrationHearsHubsOnlyDeviceRegistrationHearsAll) {
    Recorder hubs(product);
    Recorder devices(product);
    // Passing true starts the notifications although no daemon runs, which is the only situation
    // in which this fixture lets a test run.
    auto hubHandle = keylink::StartUdevNotifications(&hubs, keylink::kGuidUsbHub, true);
    auto devHandle = keylink::StartUdevNotifications(&devices, keylink::kGuidUsbDevice, true);
    ASSERT_NE(hubHandle, nullptr);
    ASSERT_NE(devHandle, nullptr);
    // The plain device goes before the hub. If the hub registration let it through, it would be
    // recorded ahead of the hub and the count of one would fail.
    ASSERT_TRUE(sender.Send("add", "9-2", 0x0138, product, 0));
    ASSERT_TRUE(sender.Send("add", "9-3", 0x05E3, product, 9));  // a hub
    // The two registrations deliver independently, so the wait covers both recorders. The exact
    // counts are checked only after both have been stopped.
    ASSERT_TRUE(Eventually([&] { return devices.Count() >= 2 && hubs.Count() >= 1; }));
    keylink::StopUdevNotifications(hubHandle);
    keylink::StopUdevNotifications(devHandle);
    ASSERT_EQ(hubs.events.size(), 1u);
    EXPECT_NE(hubs.events[0].second.find(L"VID_05E3"), std::wstring::npos);
    // The path names the interface class that was registered for, here the hub class.
    EXPECT_NE(hubs.events[0].second.find(L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}"),
              std::wstring::npos);
    ASSERT_EQ(devices.events.size(), 2u);
    EXPECT_EQ(devices.events[0].first, keylink::kDeviceArrival);
    int vendor = 0;
    int prod = 0;
    CPravikDevice::ParseDeviceIds(devices.events[0].second, vendor, prod);
    EXPECT_EQ(vendor, 0x0138);
    EXPECT_EQ(prod, product);
}

// The whole plug path: udev's event opens and closes the device; transfers
// go to the emulated USB system, notifications come from udev.
class UdevNotifiedUsb final : public keylink::UsbApi {
  public:
    explicit UdevNotifiedUsb(keylink::EmulatedUsb& usb) : usb_(usb) {}
    void Init() override { usb_.Init(); }
    int FindBusses() override { return usb_.FindBusses(); }
    int FindDevices() override { return usb_.FindDevices(); }
    usb_bus* GetBusses() override { return usb_.GetBusses(); }
    usb_dev_handle* Open(struct usb_device* d) override { return usb_.Open(d); }
    int Close(usb_dev_handle* h) override { return usb_.Close(h); }
    int SetConfiguration(usb_dev_handle* h, int c) override { return usb_.SetConfiguration(h, c); }
    int ClaimInterface(usb_dev_handle* h, int i) override { return usb_.ClaimInterface(h, i); }
    int ReleaseInterface(usb_dev_handle* h, int i) override { return usb_.ReleaseInterface(h, i); }
    int BulkRead(usb_dev_handle* h, int ep, char* b, int n, int t) override {
        return usb_.BulkRead(h, ep, b, n, t);
    }
    int BulkWrite(usb_dev_handle* h, int ep, const char* b, int n, int t) override {
        return usb_.BulkWrite(h, ep, b, n, t);
    }
    int ClearHalt(usb_dev_handle* h, unsigned ep) override { return usb_.ClearHalt(h, ep); }
    keylink::NotificationHandle RegisterDeviceNotification(keylink::DeviceChangeSink* sink,
                                                           const keylink::Guid& g) override {
        // Registration is the one call that bypasses the emulated system, so the transport hears
        // udev's messages rather than notifications from the emulation.
        return keylink::StartUdevNotifications(sink, g, /*evenWithoutDaemon=*/true);
    }
    void UnregisterDeviceNotification(keylink::NotificationHandle h) override {
        keylink::StopUdevNotifications(h);
    }

  private:
    // Not owned: the emulated system must outlive this object.
    keylink::EmulatedUsb& usb_;
};

// A transport bound to the test's own ids, which counts how often it is told that its device is
// closing.
class Transport : public CPravikDevice {
  public:
    Transport(keylink::UsbApi& usb, uint16_t product) : CPravikDevice(usb) {
        m_nVendorId = 0x0138;
        m_nProductId = product;
    }
    // Unregisters while the object is still a whole Transport. Once this destructor has finished,
    // `closing` and the override are gone, and a late notification must not reach them.
    ~Transport() override { UnregisterNotifications(); }
    void OnDeviceClosing() override { ++closing; }
    // Atomic because the closing may be reported on another thread than the one that reads the
    // count.
    std::atomic<int> closing{0};
};

TEST_F(UdevPlug, ArrivalOpensAndRemovalClosesTheTransport) {
    keylink::EmulatedUsb emulated(/*receiverPlugged=*/false);
    // The device is present in the emulation from the start, since udev's message only announces
    // it and the transport opens it through the emulated calls.
    const int device = emulated.AddDevice(0x0138, product, 1, /*plugged=*/true);
    UdevNotifiedUsb usb(emulated);
    Transport transport(usb, product);
    transport.EnsureWindow();
    ASSERT_TRUE(transport.HasNotifications());

    // A neighbour that differs only in the lowest bit of its product id, such as 0x4E21 beside
    // 0x4E20. It goes first, so it is already under way when the matching arrival opens the
    // transport.
    ASSERT_TRUE(sender.Send("add", "9-4", 0x0138, static_cast<uint16_t>(product ^ 1), 0));
    ASSERT_TRUE(sender.Send("add", "9-5", 0x0138, product, 0));
    ASSERT_TRUE(Eventually([&] { return transport.IsOpen(); }));
    EXPECT_EQ(emulated.OpenCount(device), 1);

    // The neighbour leaves first again, ahead of the removal that the test waits for.
    ASSERT_TRUE(sender.Send("remove", "9-4", 0x0138, static_cast<uint16_t>(product ^ 1), 0));
    ASSERT_TRUE(sender.Send("remove", "9-5", 0x0138, product, 0));
    ASSERT_TRUE(Eventually([&] { return !transport.IsOpen(); }));
    EXPECT_EQ(transport.closing.load(), 1) << "only the matching removal closes";
}

}  // namespace
