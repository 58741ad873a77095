/*
 * Reports USB devices being plugged in and removed, by listening to udev on a thread of its own.
 * Start sets up the udev monitor and a stop eventfd, then launches Run, which polls both, turns
 * device messages into events through EventFrom and hands them to the callback on that thread.
 * Destroying the monitor signals the eventfd and joins the thread before anything it uses is
 * released.
 */
#include "platform/usb_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// libudev keeps process-wide state that it sets up lazily without locks (its
// hash keys, for one), so two monitors must never be inside it at once. Every
// call into libudev here holds this lock; callbacks and waits do not.
std::mutex g_udev;

// Accepts one to four hex digits and nothing else, so the value fits 16 bits: "12" gives 0x0012,
// while "12g" and "12345" give nullopt.
std::optional<uint16_t> ParseHex16(std::string_view text) {
    unsigned value = 0;
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// Gives nullopt for actions other than add and remove, and for events without usable ids. A
// missing TYPE or system name does not drop the event.
std::optional<UsbPlugEvent> EventFrom(udev_device* dev) {
    const char* action = udev_device_get_action(dev);
    if (action == nullptr) {
        return std::nullopt;
    }
    UsbPlugEvent event;
    if (std::strcmp(action, "add") == 0) {
        event.kind = UsbPlugEvent::Kind::kArrival;
    } else if (std::strcmp(action, "remove") == 0) {
        event.kind = UsbPlugEvent::Kind::kRemoval;
    } else {
        return std::nullopt;
    }
    // PRODUCT comes with the kernel's event, so it is there on removal too.
    const char* product = udev_device_get_property_value(dev, "PRODUCT");
    auto ids = product != nullptr ? ParseUsbProductProperty(product) : std::nullopt;
    if (!ids) {
        return std::nullopt;
    }
    event.vendorId = ids->vendorId;
    event.productId = ids->productId;
    // TYPE is "class/subclass/protocol" in decimal.
    if (const char* type = udev_device_get_property_value(dev, "TYPE"); type != nullptr) {
        unsigned cls = 0;
        // Parsing stops at the first slash, so "9/0/1" gives class 9.
        std::from_chars(type, type + std::strlen(type), cls);
        event.deviceClass = static_cast<uint8_t>(cls);
    }
    if (const char* name = udev_device_get_sysname(dev); name != nullptr) {
        event.sysName = name;
    }
    return event;
}

}  // namespace

// Takes the first two slash-separated fields as hex ids and ignores the rest: "abc/12/100" gives
// vendor 0x0abc and product 0x0012. The second slash may be missing.
std::optional<UsbProductIds> ParseUsbProductProperty(std::string_view product) {
    const auto first = product.find('/');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = product.find('/', first + 1);
    auto vendor = ParseHex16(product.substr(0, first));
    auto prod = ParseHex16(product.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (!vendor || !prod) {
        return std::nullopt;
    }
    return UsbProductIds{*vendor, *prod};
}

// Takes g_udev itself, so it must not be called with that lock held. A failure to ask udev counts
// as not running.
bool UdevIsRunning() {
    std::lock_guard lock(g_udev);
    udev* u = udev_new();
    if (u == nullptr) {
        return false;
    }
    bool running = false;
    if (udev_queue* queue = udev_queue_new(u); queue != nullptr) {
        running = udev_queue_get_udev_is_active(queue) != 0;
        udev_queue_unref(queue);
    }
    udev_unref(u);
    return running;
}

// Lives on the heap at a fixed address, since the thread keeps a plain pointer to it. Its
// destructor also copes with a half-built object, which Start relies on when a step fails.
struct UsbPlugMonitor::Impl {
    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    int stopFd = -1;
    Callback callback;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            const uint64_t one = 1;
            // eventfd writes of 8 bytes do not fail short of an overflow.
            [[maybe_unused]] ssize_t n = write(stopFd, &one, sizeof one);
            // Joined before g_udev is taken below, as Run may need that lock to finish its current
            // event. The join also means the monitor must not be destroyed from within its own
            // callback.
            thread.join();
        }
        if (stopFd >= 0) {
            close(stopFd);
        }
        std::lock_guard lock(g_udev);
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (u != nullptr) {
            udev_unref(u);
        }
    }

    void Run() {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at first, so a stop request wins over device messages that are still waiting.
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            // Declared outside the locked block so that the event outlives the udev device and the
            // callback runs without g_udev; it may then call UdevIsRunning without a deadlock.
            std::optional<UsbPlugEvent> event;
            {
                std::lock_guard lock(g_udev);
                udev_device* dev = udev_monitor_receive_device(monitor);
                if (dev == nullptr) {
                    continue;
                }
                event = EventFrom(dev);
                udev_device_unref(dev);
            }
            if (event) {
                try {
                    callback(*event);
                } catch (...) {
                    // A callback that throws loses its event, never the monitor.
                }
            }
        }
    }
};

UsbPlugMonitor::UsbPlugMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UsbPlugMonitor::~UsbPlugMonitor() = default;

// Returns nullptr when the callback is empty, when the daemon is not running and evenWithoutDaemon
// is false, or when a setup step fails, exceptions included.
std::unique_ptr<UsbPlugMonitor> UsbPlugMonitor::Start(Callback callback, bool evenWithoutDaemon) {
    if (!callback || (!evenWithoutDaemon && !UdevIsRunning())) {
        return nullptr;
    }
    try {
        auto impl = std::make_unique<Impl>();
        impl->callback = std::move(callback);
        // Declared after impl, so an early return releases the lock before impl is destroyed; the
        // other way round, ~Impl would wait for a mutex its own thread holds.
        std::unique_lock lock(g_udev);
        impl->u = udev_new();
        if (impl->u == nullptr) {
            return nullptr;
        }
        // The "udev" source delivers events once the daemon has processed them, hence the check
        // for the daemon above.
        impl->monitor = udev_monitor_new_from_netlink(impl->u, "udev");
        if (impl->monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, "usb", "usb_device") <
                0 ||
            udev_monitor_enable_receiving(impl->monitor) < 0) {
            return nullptr;
        }
        lock.unlock();
        impl->stopFd = eventfd(0, EFD_CLOEXEC);
        if (impl->stopFd < 0) {
            return nullptr;
        }
        // Stays valid after the move below, which hands over ownership without moving the object.
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->Run(); });
        return std::unique_ptr<UsbPlugMonitor>(new UsbPlugMonitor(std::move(impl)));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace platform
