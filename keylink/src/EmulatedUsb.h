// A USB system with the keypad receiver on it, for tests and demonstrations.
// It implements the transport's USB table: the receiver's IN packets come
// from a script (whole packets, partial transfers, time-outs, errors) or from
// a packet source, every OUT packet is recorded, devices can be pulled out and
// plugged in again with the matching notifications, and opens, configuration
// and claims can be made to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UsbApi.h"

namespace keylink {

class EmulatedUsb final : public UsbApi {
  public:
    // Fills `packet` (64 bytes) with the next packet and returns true, or
    // returns false when there is none yet. Called on the reading thread.
    using PacketSource = std::function<bool(uint8_t* packet)>;
    // Serves a read of `size` bytes when nothing is queued: returns what the
    // read returns (a byte count up to `size`, or a negative errno), or 0
    // when it has nothing yet. Called on the reading thread.
    using TransferSource = std::function<int(uint8_t* bytes, int size)>;

    // A USB system with one receiver (device 0), plugged in or not.
    explicit EmulatedUsb(bool receiverPlugged = true);
    ~EmulatedUsb() override;

    // Devices. The receiver is device 0; others can be added (another
    // receiver, a mouse, a hub) on any bus. Plug and Unplug deliver the
    // arrival and removal notifications on the calling thread.
    int AddDevice(uint16_t vendorId, uint16_t productId, int bus, bool plugged,
                  uint8_t deviceClass = 0);
    void Plug(int device = 0);
    void Unplug(int device = 0);
    bool IsPlugged(int device = 0) const;
    // A raw notification, as the system would send it for any device.
    void Notify(unsigned event, const std::wstring& path, const Guid& classGuid = kGuidUsbDevice);

    // The IN side, served to whichever handle reads the IN endpoint.
    void QueueRead(std::vector<uint8_t> bytes);  // one transfer: a packet or part of one
    void QueueTimeout();
    void QueueError(int result);
    void SetPacketSource(PacketSource source);
    void SetTransferSource(TransferSource source);
    // With polling on, a read with nothing to deliver wakes every millisecond
    // until its time-out, as libusb 0.1 does on Linux (it reaps its URB in
    // 1-ms steps); off, it sleeps until something arrives or it times out.
    void SetReadPolling(bool on);
    // Waits until every scripted step has been served and a reader is back
    // waiting for more; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);
    std::vector<int> ReadSizes() const;  // the size each read asked for

    // The OUT side.
    void QueueWriteResult(int result);  // the result of a coming write, instead of 64
    std::vector<std::vector<uint8_t>> Written() const;
    int ClearHaltCount() const;

    // Failures of the next open, configuration or claim.
    void FailNextOpen();
    void FailNextSetConfiguration();
    void FailNextClaim();

    // Every call but the reads, in order ("usb_open(0)", "usb_close", ...).
    std::vector<std::string> Calls() const;
    void ClearCalls();
    int OpenHandleCount() const;
    int OpenCount(int device) const;  // successful opens of a device so far

    // UsbApi
    void Init() override;
    int FindBusses() override;
    int FindDevices() override;
    usb_bus* GetBusses() override;
    usb_dev_handle* Open(struct usb_device* device) override;
    int Close(usb_dev_handle* handle) override;
    int SetConfiguration(usb_dev_handle* handle, int configuration) override;
    int ClaimInterface(usb_dev_handle* handle, int interface) override;
    int ReleaseInterface(usb_dev_handle* handle, int interface) override;
    int BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeout) override;
    int BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size,
                  int timeout) override;
    int ClearHalt(usb_dev_handle* handle, unsigned int endpoint) override;
    NotificationHandle RegisterDeviceNotification(DeviceChangeSink* sink,
                                                  const Guid& classGuid) override;
    void UnregisterDeviceNotification(NotificationHandle handle) override;

  private:
    struct Device {
        uint16_t vendorId;
        uint16_t productId;
        int bus;
        uint8_t deviceClass;
        bool plugged;
        int generation = 0;  // bumped on every removal: older handles are dead
        int opens = 0;
        std::unique_ptr<struct usb_device> usb;
    };
    struct Handle {
        int device;
        int generation;
    };
    struct Step {
        enum Kind { kData, kTimeout, kError } kind;
        std::vector<uint8_t> bytes;
        int result = 0;
    };
    struct Registration {
        DeviceChangeSink* sink;
        Guid classGuid;
    };

    const Handle* LiveHandle(usb_dev_handle* handle) const;  // under mu_
    void Deliver(unsigned event, int device);
    void Record(std::string call);

    mutable std::mutex mu_;
    std::condition_variable readable_;  // a step, a removal or the end
    std::condition_variable idle_;      // a reader started waiting, deliveries ended
    std::vector<Device> devices_;
    std::vector<std::unique_ptr<usb_bus>> buses_;
    usb_bus* busList_ = nullptr;
    std::map<usb_dev_handle*, std::unique_ptr<Handle>> handles_;
    std::deque<Step> script_;
    PacketSource source_;
    TransferSource transferSource_;
    int sourceGeneration_ = 0;
    bool pollReads_ = false;
    int waitingReaders_ = 0;
    std::vector<int> readSizes_;
    std::deque<int> writeResults_;
    std::vector<std::vector<uint8_t>> written_;
    int clearHalts_ = 0;
    bool failOpen_ = false;
    bool failConfiguration_ = false;
    bool failClaim_ = false;
    std::vector<std::string> calls_;
    std::map<intptr_t, Registration> registrations_;
    intptr_t nextRegistration_ = 1;
    int deliveriesInFlight_ = 0;
    bool ending_ = false;
};

}  // namespace keylink
