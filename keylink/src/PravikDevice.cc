/*
 * Finds the USB device with the configured ids, opens it, and puts its transfers together into
 * fixed-size packets for OnReceive. PollRead is meant to be called over and over, while host calls
 * take the same transport lock through TransportGuard, which makes the poller stand back. Arrival
 * and removal notifications open and close the handle. Calls go through m_pUsb, which
 * ReplaceUsbApi can exchange at run time, closing the handle and registering again for
 * notifications as needed.
 */
#include "PravikDevice.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <thread>

namespace keylink {

namespace {
// Null means the libusb table. Devices read this once, when default-constructed, so a later change
// does not reach existing ones.
std::atomic<UsbApi*> g_currentUsbApi{nullptr};
}

UsbApi& CurrentUsbApi() {
    UsbApi* api = g_currentUsbApi.load(std::memory_order_acquire);
    return api != nullptr ? *api : LibUsb();
}

void SetCurrentUsbApi(UsbApi* api) {
    g_currentUsbApi.store(api, std::memory_order_release);
}

}  // namespace keylink

using keylink::DeviceInterfaceBroadcast;

namespace {

constexpr int kReadTimeoutMs = 100;

// The four characters after the first occurrence of `marker`, when that
// occurrence is not at the very start of the path.
std::wstring IdText(const std::wstring& lower, const wchar_t* marker) {
    const auto pos = lower.find(marker);
    if (pos == std::wstring::npos || pos == 0) {
        return {};
    }
    // For "vid_0138" this gives "0138". The marker is four characters long, so the start is never
    // past the end, and a short path just gives fewer characters.
    return lower.substr(pos + 4, 4);
}

// Hexadecimal from the last character to the first with weights 1, 16, 256,
// 4096; a character that is no hexadecimal digit counts 0 in its place.
int HexValue(const std::wstring& text) {
    int value = 0;
    int weight = 1;
    for (auto it = text.rbegin(); it != text.rend(); ++it, weight *= 16) {
        const wchar_t c = *it;
        int digit = 0;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (c >= L'a' && c <= L'f') {
            digit = c - L'a' + 10;
        }
        // "0138" adds 8*1, 3*16, 1*256 and 0*4096, which is 312 or 0x0138. Empty text gives 0.
        value += digit * weight;
    }
    return value;
}

}  // namespace

// The count goes up before the lock is requested, so PollRead sees the waiting call and does not
// take the lock again ahead of it.
CPravikDevice::TransportGuard::TransportGuard(CPravikDevice& device) : device_(device) {
    device_.m_nHostWaiting.fetch_add(1, std::memory_order_acq_rel);
    device_.m_csTransport.lock();
}

CPravikDevice::TransportGuard::~TransportGuard() {
    device_.m_csTransport.unlock();
    device_.m_nHostWaiting.fetch_sub(1, std::memory_order_acq_rel);
}

CPravikDevice::CPravikDevice() : CPravikDevice(keylink::CurrentUsbApi()) {}

CPravikDevice::CPravikDevice(keylink::UsbApi& usb) : m_pUsb(&usb) {
    usb.EnsureInitialised();
    m_pPacket.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_nPacketSize))));
}

CPravikDevice::~CPravikDevice() {
    // Notifications first, so that none arrives in a half-destroyed object.
    UnregisterNotifications();
    std::lock_guard lock(m_csTransport);
    CloseHandleLocked();
    m_pPacket.reset();
    m_nFilled = 0;
}

int CPravikDevice::EnsureWindow() {
    {
        std::lock_guard lock(m_csNotify);
        if (m_bWindow) {
            return 1;
        }
        // Set before the lock is released, so a second caller does not register too. OnCreate must
        // run unlocked, because registering takes m_csNotify itself.
        m_bWindow = true;
    }
    OnCreate();
    return 1;
}

int CPravikDevice::OnCreate() {
    RegisterNotifications();
    return 0;
}

void CPravikDevice::RegisterNotifications() {
    UnregisterNotifications();
    std::lock_guard lock(m_csNotify);
    keylink::UsbApi& usb = *m_pUsb;
    // Remembers which table issued the handles, so they go back to that one even after m_pUsb has
    // changed.
    m_pNotifyUsb = &usb;
    m_hHubNotify = usb.RegisterDeviceNotification(this, keylink::kGuidUsbHub);
    m_hDeviceNotify = usb.RegisterDeviceNotification(this, keylink::kGuidUsbDevice);
}

void CPravikDevice::UnregisterNotifications() {
    std::lock_guard lock(m_csNotify);
    if (m_pNotifyUsb == nullptr) {
        return;
    }
    if (m_hHubNotify != nullptr) {
        m_pNotifyUsb->UnregisterDeviceNotification(m_hHubNotify);
        m_hHubNotify = nullptr;
    }
    if (m_hDeviceNotify != nullptr) {
        m_pNotifyUsb->UnregisterDeviceNotification(m_hDeviceNotify);
        m_hDeviceNotify = nullptr;
    }
}

bool CPravikDevice::HasNotifications() const {
    std::lock_guard lock(m_csNotify);
    return m_hHubNotify != nullptr || m_hDeviceNotify != nullptr;
}

// Unregistering comes before the transport lock is taken: it may wait for a running notification,
// which itself needs that lock, and holding it here would block both. The old handle is closed
// through the old table before m_pUsb changes.
void CPravikDevice::ReplaceUsbApi(keylink::UsbApi& usb) {
    bool hadWindow = false;
    {
        std::lock_guard lock(m_csNotify);
        hadWindow = m_bWindow;
    }
    UnregisterNotifications();
    {
        TransportGuard guard(*this);
        CloseHandleLocked();
        m_nFilled = 0;
        usb.EnsureInitialised();
        m_pUsb = &usb;
    }
    if (hadWindow) {
        RegisterNotifications();
    }
}

// Returns 1 only when this call opened the device; 0 also covers a device that is already open.
// Only the first device with matching ids is tried, and a failed configuration or claim closes the
// handle again.
int CPravikDevice::FindAndOpen() {
    TransportGuard guard(*this);
    if (m_hDevice.load() != nullptr) {
        return 0;
    }
    keylink::UsbApi& usb = *m_pUsb;
    usb.FindDevices();
    usb_dev_handle* handle = nullptr;
    bool found = false;
    for (usb_bus* bus = usb.GetBusses(); bus != nullptr && !found; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (dev->descriptor.idVendor == m_nVendorId &&
                dev->descriptor.idProduct == m_nProductId) {
                handle = usb.Open(dev);
                found = true;
                break;
            }
        }
    }
    if (handle == nullptr) {
        return 0;
    }
    if (usb.SetConfiguration(handle, m_nConfiguration) < 0 ||
        usb.ClaimInterface(handle, m_nInterface) < 0) {
        usb.Close(handle);
        return 0;
    }
    // A new handle starts at a packet boundary: bytes of a packet that the
    // previous handle left half-read belong to no packet of this one.
    m_nFilled = 0;
    m_hDevice.store(handle, std::memory_order_release);
    // Runs with the transport lock held and the handle already stored.
    OnDeviceOpened();
    return 1;
}

int CPravikDevice::CloseDevice() {
    TransportGuard guard(*this);
    CloseHandleLocked();
    return 1;
}

// The caller holds m_csTransport. Does nothing when no handle is open, so closing twice is
// harmless.
void CPravikDevice::CloseHandleLocked() {
    usb_dev_handle* handle = m_hDevice.load();
    if (handle != nullptr) {
        m_pUsb->ReleaseInterface(handle, m_nInterface);
        m_pUsb->Close(handle);
        m_hDevice.store(nullptr, std::memory_order_release);
    }
}

// Makes at most one read per call and adds it to the bytes already held. With a packet size of 64,
// reads of 40 and 24 bytes lead to one OnReceive; the second read asks for just the missing 24, so
// packets do not run together.
void CPravikDevice::PollRead() {
    bool pause = true;
    // A host call waiting for the lock goes first: the next read starts after it.
    if (m_nHostWaiting.load(std::memory_order_acquire) == 0) {
        std::lock_guard lock(m_csTransport);
        usb_dev_handle* handle = m_hDevice.load();
        if (handle != nullptr && m_pPacket != nullptr) {
            const int wanted = m_nPacketSize - m_nFilled;
            const int n = m_pUsb->BulkRead(handle, m_nReadEndpoint,
                                           reinterpret_cast<char*>(m_pPacket.get()) + m_nFilled,
                                           wanted, kReadTimeoutMs);
            if (n > 0) {
                pause = false;
                m_nFilled += std::min(n, wanted);
                if (m_nFilled >= m_nPacketSize) {
                    // Called under the transport lock, and the buffer is reused by the next read,
                    // so an override must copy what it wants to keep.
                    OnReceive(m_pPacket.get(), m_nFilled);
                    m_nFilled = 0;
                }
            }
        }
    }
    if (pause) {
        // Sleeps after the lock is released, which gives waiting host calls their chance to take
        // it. Errors, time-outs and a missing device all end up here.
        PauseAfterIdleRead();
    }
}

// Sizes of 0 or less are ignored. A real change drops a half-read packet, since its bytes were
// counted against the old size.
void CPravikDevice::SetPacketSize(int size) {
    if (size <= 0) {
        return;
    }
    TransportGuard guard(*this);
    if (size == m_nPacketSize && m_pPacket != nullptr) {
        return;
    }
    m_pPacket.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
    m_nPacketSize = size;
    m_nFilled = 0;
}

void CPravikDevice::ParseDeviceIds(const std::wstring& path, int& vendor, int& product) {
    std::wstring lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    vendor = HexValue(IdText(lower, L"vid_"));
    product = HexValue(IdText(lower, L"pid_"));
}

void CPravikDevice::PauseAfterIdleRead() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CPravikDevice::OnDeviceOpened() {}

void CPravikDevice::OnDeviceClosing() {}

void CPravikDevice::OnReceive(const uint8_t*, int) {}

int CPravikDevice::OnDeviceChange(unsigned event, uintptr_t data) {
    const auto* header = reinterpret_cast<const DeviceInterfaceBroadcast*>(data);
    if (header == nullptr || header->deviceType != keylink::kDeviceTypeInterface ||
        (event != keylink::kDeviceArrival && event != keylink::kDeviceRemoveComplete)) {
        return 1;
    }
    int vendor = 0;
    int product = 0;
    ParseDeviceIds(header->name, vendor, product);
    // Held over both the check and the open or close, so the handle cannot change in between.
    // FindAndOpen and CloseDevice lock again on the same thread, which requires m_csTransport to
    // be recursive.
    TransportGuard guard(*this);
    const bool matches = vendor == m_nVendorId && product == m_nProductId;
    if (event == keylink::kDeviceArrival) {
        if (matches && m_hDevice.load() == nullptr) {
            FindAndOpen();
        }
    } else if (matches) {
        // Comes before the close, so an override still finds the handle in place.
        OnDeviceClosing();
        CloseDevice();
    }
    return 1;
}

void CPravikDevice::OnDeviceChangeNotification(unsigned event,
                                               const DeviceInterfaceBroadcast& header) {
    // The header is passed as an integer and cast back in OnDeviceChange; it only has to live for
    // the length of this call.
    OnDeviceChange(event, reinterpret_cast<uintptr_t>(&header));
}
