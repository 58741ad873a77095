// The USB side of the keypad receiver: finds a device by vendor and product
// id, opens it, claims its interface, polls its bulk IN endpoint, assembles
// fixed-size packets and hands each complete packet to OnReceive. Plug
// notifications open the device again when it is plugged in and close it when
// it is pulled out. It knows nothing of what the packets contain.
//
// Threads: PollRead runs on the receiving thread; FindAndOpen, CloseDevice
// and writes run on the host's thread and on the notification thread. All of
// them are serialised by one re-entrant transport lock, so a handle is never
// closed while a read or write on it is in progress; a close waits for at most
// one read time-out (100 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "UsbApi.h"

class CPravikDevice : private keylink::DeviceChangeSink {
  public:
    // Uses the process's USB system (libusb unless an emulation is attached)
    // and initialises it the first time.
    CPravikDevice();
    explicit CPravikDevice(keylink::UsbApi& usb);
    virtual ~CPravikDevice();

    CPravikDevice(const CPravikDevice&) = delete;
    CPravikDevice& operator=(const CPravikDevice&) = delete;

    // Sets up plug notifications the first time (the "window" of the
    // notifications); 1 when they exist, 1 also when none can be had here:
    // the device is then only opened and closed by explicit calls.
    int EnsureWindow();
    // Drops the registrations there are and registers both classes again.
    void RegisterNotifications();

    // 1 when the device is open and its interface claimed, 0 otherwise
    // (also when it was already open: the open handle is left alone).
    int FindAndOpen();
    // Releases the interface and closes the handle if one is open. Always 1.
    int CloseDevice();
    // One read attempt of at most 100 ms; a complete packet goes to OnReceive.
    void PollRead();
    bool IsOpen() const { return m_hDevice.load(std::memory_order_acquire) != nullptr; }

    // The ids in a device interface path ("...vid_0138&pid_0138..."); a
    // missing id reads as 0. Both outputs are always written.
    static void ParseDeviceIds(const std::wstring& path, int& vendor, int& product);

    virtual void OnDeviceOpened();
    virtual void OnDeviceClosing();
    virtual void OnReceive(const uint8_t* packet, int length);
    // Arrival (0x8000) of the matching device opens it when closed; removal
    // (0x8004) of a matching device closes it. `data` points to the
    // DeviceInterfaceBroadcast of the event. Returns 1 (default processing).
    virtual int OnDeviceChange(unsigned event, uintptr_t data);

    // Moves the transport onto another USB system: closes the device,
    // re-registers the notifications there, initialises it the first time.
    // For test set-up, while no host call is in progress.
    void ReplaceUsbApi(keylink::UsbApi& usb);

    bool HasNotifications() const;

  protected:
    // Serialises everything that touches the handle or the assembly buffer.
    // Host-side users take it through TransportGuard, which makes the
    // receiving thread stand aside between reads so the host never starves.
    class TransportGuard {
      public:
        explicit TransportGuard(CPravikDevice& device);
        ~TransportGuard();
        TransportGuard(const TransportGuard&) = delete;
        TransportGuard& operator=(const TransportGuard&) = delete;

      private:
        CPravikDevice& device_;
    };

    int OnCreate();
    // The 1-ms pause of PollRead after a read that brought nothing (no
    // device, a time-out, an error); a test harness may count it instead.
    virtual void PauseAfterIdleRead();
    void SetPacketSize(int size);
    void UnregisterNotifications();
    keylink::UsbApi& Usb() { return *m_pUsb; }

    int m_nVendorId = 0;
    int m_nProductId = 0;
    int m_nConfiguration = 1;
    int m_nInterface = 0;
    std::atomic<usb_dev_handle*> m_hDevice{nullptr};  // written under the transport lock
    int m_nReadEndpoint = 0x81;
    int m_nWriteEndpoint = 0x02;
    int m_nPacketSize = 64;
    std::unique_ptr<uint8_t, decltype(&std::free)> m_pPacket{nullptr, &std::free};
    int m_nFilled = 0;
    keylink::NotificationHandle m_hHubNotify = nullptr;
    keylink::NotificationHandle m_hDeviceNotify = nullptr;

  private:
    void OnDeviceChangeNotification(unsigned event,
                                    const keylink::DeviceInterfaceBroadcast& header) override;
    void CloseHandleLocked();

    keylink::UsbApi* m_pUsb;                  // changed under the transport lock
    keylink::UsbApi* m_pNotifyUsb = nullptr;  // the system the registrations belong to
    mutable std::recursive_mutex m_csTransport;
    mutable std::mutex m_csNotify;  // guards the two registrations and m_bWindow
    bool m_bWindow = false;
    std::atomic<int> m_nHostWaiting{0};
};

namespace keylink {
// The USB system new transports use; libusb unless an emulation is attached.
UsbApi& CurrentUsbApi();
void SetCurrentUsbApi(UsbApi* api);  // null: libusb
}  // namespace keylink
