/*
 * Emulates the USB calls in memory, with one mutex guarding the devices, handles, read script and
 * call log. A read takes the first scripted step, else asks the packet source, then the transfer
 * source, and otherwise sleeps on readable_ until something changes or its time runs out. Pulling
 * a device out raises its generation, which kills the handles opened before. Notifications run
 * outside the mutex so that a sink can call back in, and deliveriesInFlight_ lets unregistering
 * and destruction wait for them. Plugging changes reach the bus list only at the next FindDevices.
 */
#include "EmulatedUsb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace keylink {

namespace {

constexpr int kReceiverVendor = 0x0138;
constexpr int kReceiverProduct = 0x0138;
// Bit 7 of a USB endpoint address marks the IN direction, so this is endpoint 1 IN and the next is
// endpoint 2 OUT. Transfers on other endpoints get -EINVAL.
constexpr int kInEndpoint = 0x81;
constexpr int kOutEndpoint = 0x02;
// Keeps readSizes_ from growing without end under a host that polls for long; later reads are
// served but not listed.
constexpr size_t kMaxRecordedReads = 100000;
// A device of this class is announced twice per event, once as a device and once as a hub.
constexpr uint8_t kHubClass = 9;

}  // namespace

EmulatedUsb::EmulatedUsb(bool receiverPlugged) {
    AddDevice(kReceiverVendor, kReceiverProduct, 1, receiverPlugged);
}

// Wakes sleeping readers, which then see ending_ and leave, and waits until they and any running
// notification are done with the members. The wait releases mu_, which the readers need to get
// out.
EmulatedUsb::~EmulatedUsb() {
    std::unique_lock lock(mu_);
    ending_ = true;
    readable_.notify_all();
    idle_.wait(lock, [this] { return deliveriesInFlight_ == 0 && waitingReaders_ == 0; });
}

// Returns the index that the other methods take. No arrival is announced, even for a device added
// as plugged in. The usb_device lives on the heap, so pointers to it stay valid when devices_
// grows and moves its elements.
int EmulatedUsb::AddDevice(uint16_t vendorId, uint16_t productId, int bus, bool plugged,
                           uint8_t deviceClass) {
    std::lock_guard lock(mu_);
    Device d{vendorId, productId, bus, deviceClass,
             plugged,  0,         0,   std::make_unique<struct usb_device>()};
    std::memset(d.usb.get(), 0, sizeof(struct usb_device));
    d.usb->descriptor.idVendor = vendorId;
    d.usb->descriptor.idProduct = productId;
    d.usb->descriptor.bDeviceClass = deviceClass;
    // Names and numbers count from 1: device 0 gets "001" and devnum 1.
    std::snprintf(d.usb->filename, sizeof d.usb->filename, "%03d",
                  static_cast<int>(devices_.size()) + 1);
    d.usb->devnum = static_cast<uint8_t>(devices_.size() + 1);
    devices_.push_back(std::move(d));
    return static_cast<int>(devices_.size()) - 1;
}

// The state changes under the lock, but Deliver runs after it is released, because it locks mu_
// again and std::mutex is not recursive. An unknown index or a device already plugged in sends
// nothing.
void EmulatedUsb::Plug(int device) {
    {
        std::lock_guard lock(mu_);
        if (device < 0 || device >= static_cast<int>(devices_.size()) || devices_[device].plugged) {
            return;
        }
        devices_[device].plugged = true;
    }
    Deliver(kDeviceArrival, device);
}

void EmulatedUsb::Unplug(int device) {
    {
        std::lock_guard lock(mu_);
        if (device < 0 || device >= static_cast<int>(devices_.size()) ||
            !devices_[device].plugged) {
            return;
        }
        devices_[device].plugged = false;
        // Plugging in again does not lower this, so a handle opened at generation 0 stays dead
        // once the device is at 1.
        ++devices_[device].generation;
        // A reader asleep on this device returns -ENODEV now instead of sleeping on to its
        // time-out.
        readable_.notify_all();
    }
    Deliver(kDeviceRemoveComplete, device);
}

bool EmulatedUsb::IsPlugged(int device) const {
    std::lock_guard lock(mu_);
    return device >= 0 && device < static_cast<int>(devices_.size()) && devices_[device].plugged;
}

// Copies the ids under the lock and lets go before Notify, which takes it again. The index must be
// valid; Plug and Unplug have checked it. Device 0 is announced with the instance name "EMU0".
void EmulatedUsb::Deliver(unsigned event, int device) {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t cls = 0;
    {
        std::lock_guard lock(mu_);
        vendor = devices_[device].vendorId;
        product = devices_[device].productId;
        cls = devices_[device].deviceClass;
    }
    const std::string instance = "EMU" + std::to_string(device);
    Notify(event, DeviceInterfacePath(vendor, product, instance, kGuidUsbDevice), kGuidUsbDevice);
    if (cls == kHubClass) {
        Notify(event, DeviceInterfacePath(vendor, product, instance, kGuidUsbHub), kGuidUsbHub);
    }
}

// Collects the sinks registered for this class under the lock, then calls them without it on the
// calling thread, so a sink may open or close devices from its callback. The in-flight count goes
// up before the lock is released, so no sink can finish unregistering between being copied and
// being called.
void EmulatedUsb::Notify(unsigned event, const std::wstring& path, const Guid& classGuid) {
    std::vector<DeviceChangeSink*> sinks;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, reg] : registrations_) {
            if (reg.classGuid == classGuid) {
                sinks.push_back(reg.sink);
            }
        }
        if (sinks.empty()) {
            return;
        }
        ++deliveriesInFlight_;
    }
    DeviceInterfaceBroadcast header;
    header.classGuid = classGuid;
    header.name = path;
    for (DeviceChangeSink* sink : sinks) {
        sink->OnDeviceChangeNotification(event, header);
    }
    std::lock_guard lock(mu_);
    --deliveriesInFlight_;
    idle_.notify_all();
}

void EmulatedUsb::QueueRead(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    script_.push_back(Step{Step::kData, std::move(bytes), 0});
    readable_.notify_all();
}

// The read that takes this step returns -ETIMEDOUT at once, without letting its own time-out pass.
void EmulatedUsb::QueueTimeout() {
    std::lock_guard lock(mu_);
    script_.push_back(Step{Step::kTimeout, {}, -ETIMEDOUT});
    readable_.notify_all();
}

// The read returns the value unchanged and fills in no bytes, so pass a negative errno: a positive
// value would look like a byte count.
void EmulatedUsb::QueueError(int result) {
    std::lock_guard lock(mu_);
    script_.push_back(Step{Step::kError, {}, result});
    readable_.notify_all();
}

// The source is called with mu_ held, so it must not call back into this object, and while it runs
// the other calls wait.
void EmulatedUsb::SetPacketSource(PacketSource source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
    ++sourceGeneration_;  // a reader waiting for the old source asks the new one
    readable_.notify_all();
}

void EmulatedUsb::SetTransferSource(TransferSource source) {
    std::lock_guard lock(mu_);
    transferSource_ = std::move(source);
    ++sourceGeneration_;
    readable_.notify_all();
}

void EmulatedUsb::SetReadPolling(bool on) {
    std::lock_guard lock(mu_);
    pollReads_ = on;
}

bool EmulatedUsb::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // An empty script alone is not enough: the reader may still be handling the last step. Once it
    // waits again, it has come back for more.
    return idle_.wait_for(lock, timeout, [this] { return script_.empty() && waitingReaders_ > 0; });
}

std::vector<int> EmulatedUsb::ReadSizes() const {
    std::lock_guard lock(mu_);
    return readSizes_;
}

// Results are used up in order, one per write that gets past the handle and endpoint checks.
void EmulatedUsb::QueueWriteResult(int result) {
    std::lock_guard lock(mu_);
    writeResults_.push_back(result);
}

std::vector<std::vector<uint8_t>> EmulatedUsb::Written() const {
    std::lock_guard lock(mu_);
    return written_;
}

int EmulatedUsb::ClearHaltCount() const {
    std::lock_guard lock(mu_);
    return clearHalts_;
}

// The flag works once: the next Open clears it, even when that open would have failed anyway.
void EmulatedUsb::FailNextOpen() {
    std::lock_guard lock(mu_);
    failOpen_ = true;
}

void EmulatedUsb::FailNextSetConfiguration() {
    std::lock_guard lock(mu_);
    failConfiguration_ = true;
}

void EmulatedUsb::FailNextClaim() {
    std::lock_guard lock(mu_);
    failClaim_ = true;
}

std::vector<std::string> EmulatedUsb::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void EmulatedUsb::ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

// Includes handles whose device has been pulled out, since only Close removes an entry.
int EmulatedUsb::OpenHandleCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(handles_.size());
}

int EmulatedUsb::OpenCount(int device) const {
    std::lock_guard lock(mu_);
    return device >= 0 && device < static_cast<int>(devices_.size()) ? devices_[device].opens : 0;
}

void EmulatedUsb::Record(std::string call) {
    calls_.push_back(std::move(call));
}

// Gives null for a handle that is unknown or closed, or whose device is unplugged or was unplugged
// since the open. The generation check catches a device that went away and came back.
const EmulatedUsb::Handle* EmulatedUsb::LiveHandle(usb_dev_handle* handle) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return nullptr;
    }
    const Device& d = devices_[it->second->device];
    return d.plugged && d.generation == it->second->generation ? it->second.get() : nullptr;
}

void EmulatedUsb::Init() {
    std::lock_guard lock(mu_);
    Record("usb_init");
}

// Like libusb 0.1 on a machine where the bus list is read by usb_find_devices.
int EmulatedUsb::FindBusses() {
    std::lock_guard lock(mu_);
    Record("usb_find_busses");
    return 0;
}

// Devices plugged in on buses 3, 1 and 3 give two buses, "001" and "003", the second with two
// devices. Unplugged devices are left out.
int EmulatedUsb::FindDevices() {
    std::lock_guard lock(mu_);
    Record("usb_find_devices");
    // Rebuild the lists from what is plugged in: buses in number order,
    // devices in the order they were added.
    std::vector<int> busNumbers;
    for (const Device& d : devices_) {
        if (d.plugged) {
            busNumbers.push_back(d.bus);
        }
    }
    std::sort(busNumbers.begin(), busNumbers.end());
    busNumbers.erase(std::unique(busNumbers.begin(), busNumbers.end()), busNumbers.end());
    // Bus objects are reused and never freed here, so an older bus pointer stays valid memory,
    // though its contents are rewritten.
    while (buses_.size() < busNumbers.size()) {
        buses_.push_back(std::make_unique<usb_bus>());
    }
    busList_ = nullptr;
    usb_bus* previousBus = nullptr;
    int changes = 0;
    for (size_t b = 0; b < busNumbers.size(); ++b) {
        usb_bus* bus = buses_[b].get();
        // Clears the links of the previous scan; without this, a bus could still point at a device
        // that is gone.
        std::memset(bus, 0, sizeof(usb_bus));
        std::snprintf(bus->dirname, sizeof bus->dirname, "%03d", busNumbers[b]);
        bus->location = static_cast<uint32_t>(busNumbers[b]);
        bus->prev = previousBus;
        (previousBus != nullptr ? previousBus->next : busList_) = bus;
        previousBus = bus;
        struct usb_device* previousDevice = nullptr;
        for (Device& d : devices_) {
            if (!d.plugged || d.bus != busNumbers[b]) {
                continue;
            }
            d.usb->bus = bus;
            d.usb->prev = previousDevice;
            d.usb->next = nullptr;
            (previousDevice != nullptr ? previousDevice->next : bus->devices) = d.usb.get();
            previousDevice = d.usb.get();
            ++changes;
        }
    }
    // The count covers the devices listed now, so a second scan with nothing changed returns the
    // same number again.
    return changes;
}

usb_bus* EmulatedUsb::GetBusses() {
    std::lock_guard lock(mu_);
    Record("usb_get_busses");
    return busList_;
}

// Finds the device by the address of its usb_device, so the pointer must come from the bus list.
// An unknown pointer is recorded as usb_open(-1) and gives null.
usb_dev_handle* EmulatedUsb::Open(struct usb_device* device) {
    std::lock_guard lock(mu_);
    int index = -1;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].usb.get() == device) {
            index = static_cast<int>(i);
        }
    }
    Record("usb_open(" + std::to_string(index) + ")");
    if (index < 0 || !devices_[index].plugged || failOpen_) {
        failOpen_ = false;
        return nullptr;
    }
    auto handle = std::make_unique<Handle>(Handle{index, devices_[index].generation});
    // The address of the Handle object serves as the opaque handle value. It is used as a map key
    // and is not dereferenced as a usb_dev_handle.
    auto* key = reinterpret_cast<usb_dev_handle*>(handle.get());
    handles_.emplace(key, std::move(handle));
    ++devices_[index].opens;
    return key;
}

// Also succeeds for a handle whose device was pulled out, so a host can tidy up after a removal. A
// second close returns -EINVAL.
int EmulatedUsb::Close(usb_dev_handle* handle) {
    std::lock_guard lock(mu_);
    Record("usb_close");
    return handles_.erase(handle) == 1 ? 0 : -EINVAL;
}

int EmulatedUsb::SetConfiguration(usb_dev_handle* handle, int configuration) {
    std::lock_guard lock(mu_);
    Record("usb_set_configuration(" + std::to_string(configuration) + ")");
    if (LiveHandle(handle) == nullptr) {
        return -ENODEV;
    }
    // Tested after the handle, so a call on a dead handle does not use up the requested failure.
    if (failConfiguration_) {
        failConfiguration_ = false;
        return -EIO;
    }
    return configuration == 1 ? 0 : -EINVAL;
}

int EmulatedUsb::ClaimInterface(usb_dev_handle* handle, int interface) {
    std::lock_guard lock(mu_);
    Record("usb_claim_interface(" + std::to_string(interface) + ")");
    if (LiveHandle(handle) == nullptr) {
        return -ENODEV;
    }
    if (failClaim_) {
        failClaim_ = false;
        return -EBUSY;
    }
    return interface == 0 ? 0 : -EINVAL;
}

int EmulatedUsb::ReleaseInterface(usb_dev_handle* handle, int interface) {
    std::lock_guard lock(mu_);
    Record("usb_release_interface(" + std::to_string(interface) + ")");
    return LiveHandle(handle) != nullptr ? 0 : -ENODEV;
}

// Each pass of the loop starts with the handle check, so a removal wins over queued data. The
// deadline is fixed once, so repeated wake-ups do not lengthen the read.
int EmulatedUsb::BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size,
                          int timeout) {
    std::unique_lock lock(mu_);
    if (readSizes_.size() < kMaxRecordedReads) {
        readSizes_.push_back(size);
    }
    if (endpoint != kInEndpoint || size <= 0) {
        return -EINVAL;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        if (LiveHandle(handle) == nullptr) {
            return -ENODEV;
        }
        if (!script_.empty()) {
            Step step = std::move(script_.front());
            script_.pop_front();
            if (step.kind != Step::kData) {
                return step.result;
            }
            // A 64-byte step read with size 40 returns 40 bytes and leaves 24 at the front of the
            // script. An empty step returns 0.
            const int n = std::min(size, static_cast<int>(step.bytes.size()));
            if (n > 0) {
                std::memcpy(bytes, step.bytes.data(), static_cast<size_t>(n));
            }
            if (n < static_cast<int>(step.bytes.size())) {
                // The device keeps what did not fit for the next read.
                step.bytes.erase(step.bytes.begin(), step.bytes.begin() + n);
                script_.push_front(std::move(step));
            }
            return n;
        }
        // The source is not told the size and may write 64 bytes, so smaller reads skip it.
        if (source_ && size >= 64) {
            if (source_(reinterpret_cast<uint8_t*>(bytes))) {
                return 64;
            }
        }
        if (transferSource_) {
            const int result = transferSource_(reinterpret_cast<uint8_t*>(bytes), size);
            if (result != 0) {
                // Caps a count above size and lets a negative errno through.
                return std::min(result, size);
            }
        }
        if (ending_) {
            return -ENODEV;
        }
        ++waitingReaders_;
        idle_.notify_all();
        // Taken under the same lock as the source calls above, so a source set from now on changes
        // the number and ends the wait.
        const int generation = sourceGeneration_;
        auto wakeAt = deadline;
        if (pollReads_) {
            wakeAt =
                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
        const bool woken = readable_.wait_until(lock, wakeAt, [&] {
            return !script_.empty() || ending_ || LiveHandle(handle) == nullptr ||
                   sourceGeneration_ != generation;
        });
        --waitingReaders_;
        idle_.notify_all();
        // A polling wake-up before the deadline goes round again and asks the sources once more.
        if (!woken && std::chrono::steady_clock::now() >= deadline) {
            return -ETIMEDOUT;
        }
    }
}

int EmulatedUsb::BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size,
                           int timeout) {
    std::lock_guard lock(mu_);
    Record("usb_bulk_write(" + std::to_string(endpoint) + "," + std::to_string(size) + "," +
           std::to_string(timeout) + ")");
    if (LiveHandle(handle) == nullptr) {
        return -ENODEV;
    }
    if (endpoint != kOutEndpoint || size < 0) {
        return -EINVAL;
    }
    int result = size;
    if (!writeResults_.empty()) {
        result = writeResults_.front();
        writeResults_.pop_front();
    }
    // Only the accepted bytes are recorded: a queued result of 10 for a 64-byte write keeps the
    // first 10, and an error or 0 keeps nothing.
    if (result > 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes);
        written_.emplace_back(p, p + std::min(result, size));
    }
    return result;
}

// Counts the call even when the handle is dead.
int EmulatedUsb::ClearHalt(usb_dev_handle* handle, unsigned int endpoint) {
    std::lock_guard lock(mu_);
    Record("usb_clear_halt(" + std::to_string(endpoint) + ")");
    ++clearHalts_;
    return LiveHandle(handle) != nullptr ? 0 : -ENODEV;
}

NotificationHandle EmulatedUsb::RegisterDeviceNotification(DeviceChangeSink* sink,
                                                           const Guid& classGuid) {
    std::lock_guard lock(mu_);
    // Ids start at 1, so a registration handle is never null and callers can use null for "not
    // registered".
    const intptr_t id = nextRegistration_++;
    registrations_.emplace(id, Registration{sink, classGuid});
    return reinterpret_cast<NotificationHandle>(id);
}

// Must not be called from inside a notification: it would wait for the very delivery that it runs
// in.
void EmulatedUsb::UnregisterDeviceNotification(NotificationHandle handle) {
    std::unique_lock lock(mu_);
    registrations_.erase(reinterpret_cast<intptr_t>(handle));
    // A delivery that copied this sink before the erase must end first.
    idle_.wait(lock, [this] { return deliveriesInFlight_ == 0; });
}

}  // namespace keylink
